// A registry store of one test's own, empty when the test starts and emptied when it ends: the
// files in a folder the test names on Linux (ORRERY_REGISTRY_DIR), the stand-in hives of a key named
// after the running test on Windows (ORRERY_REGISTRY_KEY, see platform/registry.h). The settings
// the test program had are put back at the end. Header only; test code only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"

class PrivateRegistry {
 public:
  explicit PrivateRegistry(const std::string& folder)
      : oldFolder_(platform::EnvironmentValue("ORRERY_REGISTRY_DIR")),
        oldKey_(platform::EnvironmentValue("ORRERY_REGISTRY_KEY")) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string key =
        std::string("OrreryTests\\") + (test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "");
    platform::SetEnvironmentValue("ORRERY_REGISTRY_DIR", folder.c_str());
    platform::SetEnvironmentValue("ORRERY_REGISTRY_KEY", key.c_str());
    Clear(platform::RegistryHive::LocalMachine);
    Clear(platform::RegistryHive::CurrentUser);
  }
  ~PrivateRegistry() {
    Clear(platform::RegistryHive::LocalMachine);
    Clear(platform::RegistryHive::CurrentUser);
    platform::SetEnvironmentValue("ORRERY_REGISTRY_DIR", oldFolder_ ? oldFolder_->c_str() : nullptr);
    platform::SetEnvironmentValue("ORRERY_REGISTRY_KEY", oldKey_ ? oldKey_->c_str() : nullptr);
  }
  PrivateRegistry(const PrivateRegistry&) = delete;
  PrivateRegistry& operator=(const PrivateRegistry&) = delete;

  // Removes every key and value of the hive (the top key itself stays).
  static void Clear(platform::RegistryHive hive) {
    std::vector<platform::RegistryValue> values;
    std::vector<std::u16string> subKeys;
    platform::ListRegistryKey(hive, u"", values, subKeys);
    for (const std::u16string& key : subKeys) platform::DeleteRegistryKey(hive, key, true);
    for (const platform::RegistryValue& value : values) platform::DeleteRegistryValue(hive, u"", value.name);
  }

 private:
  std::optional<std::string> oldFolder_;
  std::optional<std::string> oldKey_;
};
