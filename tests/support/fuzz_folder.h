#pragma once
// A fuzz target's own folder under the system's temporary folder, made on
// first use and removed when the run ends: libFuzzer leaves through exit(),
// so the function-local static that holds it is destroyed then.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace corvel::testing {

class FuzzFolder {
  public:
    explicit FuzzFolder(const std::string &name) {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/" + name + "-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) std::abort();
        path_ = buf.data();
    }
    ~FuzzFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    FuzzFolder(const FuzzFolder &) = delete;
    FuzzFolder &operator=(const FuzzFolder &) = delete;

    const std::string &path() const { return path_; }
    operator const char *() const { return path_.c_str(); }

  private:
    std::string path_;
};

// A fuzz folder that is the run's data root: CORVEL_ROOT names it from its
// making on.
class FuzzRoot : public FuzzFolder {
  public:
    explicit FuzzRoot(const std::string &name) : FuzzFolder(name) { setenv("CORVEL_ROOT", path().c_str(), 1); }
    ~FuzzRoot() {
        if (stop_) stop_();
    }

    // For a service kept for the whole run that writes under the root: it is
    // stopped at the end before the root goes.
    void stopFirst(std::function<void()> stop) { stop_ = std::move(stop); }

  private:
    std::function<void()> stop_;
};

// Adds an option to libFuzzer's (from LLVMFuzzerInitialize); given last,
// it holds over one given on the command line.
inline void addFuzzerOption(int *argc, char ***argv, char *option) {
    static std::vector<char *> args;
    std::vector<char *> next(*argv, *argv + *argc);
    next.push_back(option);
    next.push_back(nullptr);
    args = std::move(next);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
}

// Adds -detect_leaks=0: for a target whose caches, kept across inputs, the
// check after each input would take for leaks.
inline void withoutLeakCheck(int *argc, char ***argv) {
    static char noLeakCheck[] = "-detect_leaks=0";
    addFuzzerOption(argc, argv, noLeakCheck);
}

}  // namespace corvel::testing
