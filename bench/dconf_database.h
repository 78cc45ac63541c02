// The same settings as a dconf database: the store GNOME applications read through
// dconf_client_read, which answers from a memory-mapped file and makes no system call per
// read. It is the peer the module's cached reads are held against.
#pragma once

#include <dconf.h>

#include <string>

#include "settings_files.h"

namespace vemra_bench {

// Compiles the settings of `settings` (its INI file) with `dconf compile` into a database
// below its directory, once per directory, and writes a dconf profile naming it. Gives the
// profile's path, for DCONF_PROFILE. Throws std::runtime_error when dconf fails.
std::string dconfProfile(const SettingsFile& settings);

// The dconf key of a key path of the settings ("Group100/Key4" is "/Group100/Key4").
std::string dconfKey(const std::string& keyPath);

// A dconf client over the database a profile names; released with the object.
class DconfClient {
  public:
    // dconf reads the profile named by DCONF_PROFILE when a client is made: this sets it.
    explicit DconfClient(const std::string& profile);
    DconfClient(const DconfClient&) = delete;
    DconfClient& operator=(const DconfClient&) = delete;
    ~DconfClient();

    DConfClient* get() const { return client_; }
    // The integer at `key`, or INT32_MIN when there is none.
    int32_t readInteger(const std::string& key) const;

  private:
    DConfClient* client_;
};

// A value dconf_client_read gave, released with the object.
class Variant {
  public:
    explicit Variant(GVariant* value) : value_(value) {}
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    ~Variant() {
        if (value_ != nullptr) {
            g_variant_unref(value_);
        }
    }
    GVariant* get() const { return value_; }

  private:
    GVariant* value_;
};

}  // namespace vemra_bench
