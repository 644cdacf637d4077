// Test helpers: environment and working-directory
// guards, a comma-decimal locale for locale-independence checks, and running
// small Python scripts.
#pragma once

#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tools/test_env.h"

namespace kyr::test {

// Sets or unsets one environment variable and restores it on destruction.
class EnvGuard {
public:
    explicit EnvGuard(std::string name) : name_(std::move(name)) {
        const char* v = std::getenv(name_.c_str());
        if (v != nullptr) saved_ = std::string(v);
    }
    ~EnvGuard() {
        if (saved_) {
            setenv(name_.c_str(), saved_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

    void set(const std::string& value) { setenv(name_.c_str(), value.c_str(), 1); }
    void unset() { unsetenv(name_.c_str()); }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// Changes the working directory and restores it on destruction.
class CwdGuard {
public:
    explicit CwdGuard(const std::string& dir) {
        char buf[4096];
        if (getcwd(buf, sizeof(buf)) != nullptr) saved_ = buf;
        if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
    }
    ~CwdGuard() {
        if (!saved_.empty() && chdir(saved_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    }
    CwdGuard(const CwdGuard&) = delete;
    CwdGuard& operator=(const CwdGuard&) = delete;

private:
    std::string saved_;
};

// Makes an executable file (a shell script) at `path`.
inline void make_program(const std::string& path, mode_t mode = 0755) {
    write_file(path, {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
    chmod(path.c_str(), mode);
}

// While alive, the process locale is a comma-decimal one (German), compiled
// into a temporary folder with localedef (and the locale sources of Debian's
// locales package, which the set-up installs) when none is installed.  When
// none can be had, the test program stops with a fixture failure.
class CommaLocale {
public:
    CommaLocale() : locpath_("LOCPATH") {
        for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
            if (try_set(name)) return;
        }
        require_program("localedef");
        const std::string target = dir_.file("de_DE.UTF-8");
        // localedef warns (exit status 1) about some locale sources and still writes the locale.
        const CommandResult made = run_command("localedef -i de_DE -f UTF-8 " + quoted(target) + " 2>&1");
        locpath_.set(dir_.path().string());
        if (!try_set("de_DE.UTF-8"))
            fixture_failed("no comma-decimal locale could be made with localedef", made.output);
    }
    ~CommaLocale() { setlocale(LC_ALL, "C"); }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool ok() const { return ok_; }

private:
    bool try_set(const char* name) {
        if (setlocale(LC_ALL, name) == nullptr) return false;
        char buf[16];
        std::snprintf(buf, sizeof(buf), "%.1f", 1.5);
        ok_ = std::string(buf) == "1,5";
        if (!ok_) setlocale(LC_ALL, "C");
        return ok_;
    }

    TempDir dir_;
    EnvGuard locpath_;
    bool ok_ = false;
};

// Runs a Python script (written to a temporary file) with the arguments
// given; returns its standard output, failing the test on a non-zero exit.
inline std::string run_python(const std::string& script, const std::vector<std::string>& args = {}) {
    TempDir dir;
    const std::string path = dir.file("script.py");
    write_file(path, std::vector<uint8_t>(script.begin(), script.end()));
    std::string command = "/usr/bin/python3 " + quoted(path);
    for (const auto& a : args) command += " " + quoted(a);
    const CommandResult r = run_command(command);
    EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
    return r.output;
}

}  // namespace kyr::test
