/*
 * Checks the errno translation against a table of expected pairs, one call for each row.
 */
#include "platform/posix/socket_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace platform {
namespace {

TEST(SocketErrors, ErrnoValuesBecomeTheirWinsockCodes) {
  // ENOENT has no case of its own and so exercises the default, 10107. EAGAIN and EWOULDBLOCK both
  // expect 10035, whether or not the platform gives them one value.
  const std::pair<int, int> rows[] = {
      {EINTR, 10004},        {EBADF, 10038},         {EACCES, 10013},       {EFAULT, 10014},
      {EINVAL, 10022},       {EAGAIN, 10035},        {EWOULDBLOCK, 10035},  {EINPROGRESS, 10036},
      {EALREADY, 10037},     {ENOTSOCK, 10038},      {EMSGSIZE, 10040},     {EOPNOTSUPP, 10045},
      {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048},    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},
      {ENETUNREACH, 10051},  {ENETRESET, 10052},     {ECONNABORTED, 10053}, {ECONNRESET, 10054},
      {ENOBUFS, 10055},      {EISCONN, 10056},       {ENOTCONN, 10057},     {EPIPE, 10058},
      {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},  {EHOSTUNREACH, 10065}, {ENOENT, 10107},
  };
  // The errno value is printed to tell which row failed.
  for (const auto& [error, code] : rows) EXPECT_EQ(posix::WinsockCodeFromErrno(error), code) << error;
}

}  // namespace
}  // namespace platform
