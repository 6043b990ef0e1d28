// A dialog's tick must allocate nothing: this test program counts every allocation through its own
// global operator new, and the tests compare the count around single ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/window_test_backend.h"
#include "ui/comm_dlg.h"
#include "ui/dialog_test_support.h"
#include "ui/download_dlg.h"

namespace {

// Constant-initialised, so allocations made by static initialisers before main are counted too.
std::atomic<long> allocations{0};

void* Allocate(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory, so an empty request takes
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// Over-aligned blocks are cut from a larger malloc block whose address is kept just before them:
// not every C library has aligned_alloc (Windows's has none).
void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t a = static_cast<std::size_t>(alignment);
  // The extra bytes hold the pointer slot and the at most a - 1 bytes skipped by rounding up.
  void* raw = std::malloc(size + a + sizeof(void*));
  if (raw == nullptr) throw std::bad_alloc();
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  // Rounds start up to a multiple of a. With 8-byte pointers, raw = 1008 and a = 64, start is 1016
  // and aligned is (1016 + 63) / 64 * 64 = 1024, which leaves 1016 to 1023 for raw.
  void** aligned = reinterpret_cast<void**>((start + a - 1) / a * a);
  aligned[-1] = raw;
  return aligned;
}

void FreeAligned(void* p) noexcept {
  if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Does not go through Allocate, whose bad_alloc would end the program on leaving a noexcept
  // function; the caller gets malloc's null instead.
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return AllocateAligned(size, alignment); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The address of an over-aligned block lies inside its malloc block, so it must not go to free
// directly.
void operator delete(void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { FreeAligned(p); }

namespace {

using platform::TestWindowService;
using platform::WindowHandle;

// Allocations made by one tick.
long CountTick(TestWindowService& service, WindowHandle dialog) {
  // The counter is never reset; taking the difference leaves out whatever was allocated before the
  // tick.
  const long before = allocations.load();
  service.Tick(dialog, 0);
  return allocations.load() - before;
}

TEST(TickAllocationTest, TheCounterSeesAllocations) {
  // Writes to a volatile pointer must really happen, which keeps the compiler from dropping the
  // new and delete pair and leaving the count at 0.
  static int* volatile sink = nullptr;
  const long before = allocations.load();
  sink = new int(7);
  delete sink;
  EXPECT_EQ(allocations.load() - before, 1);
}

TEST(TickAllocationTest, CommunicatingDialogTicksAllocateNothing) {
  platform::ScopedTestWindowService service;
  FakeConnection connection;
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    for (int tick = 1; tick <= 29; ++tick) EXPECT_EQ(CountTick(s, dialog), 0) << "tick " << tick;
    EXPECT_EQ(CountTick(s, dialog), 0) << "the tick that shows the window";
    // Set between two counted ticks, so that the next one ends the dialog; DoModal is expected to
    // return the same 1.
    connection.status = 1;
    EXPECT_EQ(CountTick(s, dialog), 0) << "the tick that ends the dialog";
  });
  Tesk::CCommDlg dialog(&connection);
  EXPECT_EQ(dialog.DoModal(), 1);
}

TEST(TickAllocationTest, DownloadDialogTicksAllocateNothing) {
  Stopwatch::Initialise();
  platform::ScopedTestWindowService service;
  FakeConnection connection;
  service->SetScript([&](TestWindowService& s, WindowHandle dialog) {
    connection.fileSize = 0xF0000000u;
    for (std::uint32_t tick = 1; tick <= 20; ++tick) {
      // Tick 20 reaches 20 * 0x0C000000 = 0xF0000000, the whole file, without overflowing 32 bits.
      // From tick 11 (0x84000000) on, the value no longer fits a signed 32-bit integer.
      connection.receivedBytes = tick * 0x0C000000u;
      EXPECT_EQ(CountTick(s, dialog), 0) << "tick " << tick;
    }
    connection.status = 1;
    EXPECT_EQ(CountTick(s, dialog), 0) << "the tick that ends the dialog";
  });
  Tesk::CDownloadDlg dialog(u"local", u"Brindle\\Brindle.dll", &connection);
  EXPECT_EQ(dialog.DoModal(), 1);
}

}  // namespace
