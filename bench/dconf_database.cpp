/*
 * Turns the settings' INI file into a dconf key file, has a child process compile it, and reads
 * the result back through a dconf client. dconfProfile() does this on the first call for a
 * directory and later returns the profile it finds there. Its path goes to DconfClient, whose
 * reads take keys in the form dconfKey() gives.
 */
#include "dconf_database.h"

#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vemra_bench {

namespace {

// A GVariant text literal: integers as they are, everything else as a quoted string.
std::string variantText(const std::string& value) {
    const bool integer =
        !value.empty() && value.find_first_not_of("-0123456789") == std::string::npos;
    if (integer) {
        return value;
    }
    // Quotes and backslashes are escaped so that they don't end or alter the literal: it's becomes
    // 'it\'s'.
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "'";
}

// The INI file QSettings reads, as dconf's key file: the same groups, values as GVariant text.
void writeKeyFile(const std::string& iniPath, const std::string& keyFilePath) {
    std::ifstream ini(iniPath);
    std::ofstream keyFile(keyFilePath);
    std::string line;
    while (std::getline(ini, line)) {
        // Splits at the first '=', so later ones stay in the value.
        const std::string::size_type equals = line.find('=');
        if (line.empty() || line.front() == '[' || equals == std::string::npos) {
            keyFile << line << '\n';
            continue;
        }
        keyFile << line.substr(0, equals) << '=' << variantText(line.substr(equals + 1)) << '\n';
    }
    // Reading to the end also leaves the stream failed, so eof() tells a normal finish from an INI
    // file that could not be opened or read.
    if (!ini || !keyFile) {
        if (!ini.eof() || !keyFile) {
            throw std::runtime_error("cannot write the dconf key file " + keyFilePath);
        }
    }
}

void compile(const std::string& database, const std::string& keyFileDirectory) {
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("dconf", "dconf", "compile", database.c_str(), keyFileDirectory.c_str(),
               static_cast<char*>(nullptr));
        // Reached only when exec fails; _exit keeps the child from flushing stdio buffers copied
        // from the parent.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error("dconf compile failed for " + database);
    }
}

}  // namespace

std::string dconfProfile(const SettingsFile& settings) {
    const std::string directory = settings.directory + "/dconf";
    const std::string profile = directory + "/profile";
    // The profile is written last, so a failed conversion or compile leaves none and the next call
    // starts over.
    if (std::filesystem::exists(profile)) {
        return profile;
    }
    std::filesystem::create_directories(directory + "/db.d");
    writeKeyFile(settings.iniPath, directory + "/db.d/settings");
    compile(directory + "/db", directory + "/db.d");
    std::ofstream(profile) << "file-db:" << directory << "/db\n";
    return profile;
}

std::string dconfKey(const std::string& keyPath) {
    return "/" + keyPath;
}

DconfClient::DconfClient(const std::string& profile) {
    // Set before the client is made, and for the whole process: a later client replaces it.
    setenv("DCONF_PROFILE", profile.c_str(), 1);
    client_ = dconf_client_new();
}

DconfClient::~DconfClient() {
    g_object_unref(client_);
}

int32_t DconfClient::readInteger(const std::string& key) const {
    Variant read(dconf_client_read(client_, key.c_str()));
    // A value of another type gives INT32_MIN too.
    if (read.get() == nullptr || !g_variant_is_of_type(read.get(), G_VARIANT_TYPE_INT32)) {
        return INT32_MIN;
    }
    return g_variant_get_int32(read.get());
}

}  // namespace vemra_bench
