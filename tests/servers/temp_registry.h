#pragma once
// A registration directory of a test's own, in force ($ZORIX_COM_REGISTRY) while it lives.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "com/base/guid.h"
#include "tests/support/temp_dir.h"

namespace testservers {

class TempRegistry {
public:
    TempRegistry() : dir_(temp_.path()) {
        if (const char* old = getenv("ZORIX_COM_REGISTRY")) old_ = old;
        setenv("ZORIX_COM_REGISTRY", dir_.c_str(), 1);
    }
    ~TempRegistry() {
        if (old_)
            setenv("ZORIX_COM_REGISTRY", old_->c_str(), 1);
        else
            unsetenv("ZORIX_COM_REGISTRY");
    }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::filesystem::path& dir() const { return dir_; }

    std::filesystem::path entryPath(const com::Guid& clsid) const {
        return dir_ / (com::toString(clsid) + ".server");
    }
    // Writes the class's entry with exactly `content`.
    void writeEntry(const com::Guid& clsid, const std::string& content) const {
        writeFile(com::toString(clsid) + ".server", content);
    }
    // Registers `server` (a path) as the class's in-process server.
    void registerServer(const com::Guid& clsid, const std::string& server) const {
        writeEntry(clsid, "InprocServer=" + server + "\n");
    }
#ifdef TEST_SURROGATE
    // Registers `library` as the class's server hosted out of process by the surrogate.
    void registerSurrogate(const com::Guid& clsid, const std::string& library) const {
        writeEntry(clsid, std::string("LocalServer=") + TEST_SURROGATE +
                              "\nSurrogateLibrary=" + library + "\n");
    }
#endif
    void writeFile(const std::string& name, const std::string& content) const {
        std::ofstream out(dir_ / name, std::ios::binary);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + (dir_ / name).string());
    }

private:
    testsupport::TempDir temp_{"zorix-registry"};
    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

}  // namespace testservers
