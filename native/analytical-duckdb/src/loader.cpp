#include "loader.hpp"

#include <dlfcn.h>

#include <string>
#include <utility>

#include "utf8.hpp"

namespace quillmere::analytical::loader {

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Library::~Library() {
  // A failed close leaves nothing to do: the handle is gone either way.
  if (handle_ != nullptr) dlclose(handle_);
}

namespace platform {
namespace {

// The loader's failure since the last call, cleared by reading it.
std::string take_loader_error() {
  const char* text = dlerror();
  return text == nullptr ? std::string() : utf8_lossy(text);
}

}  // namespace

DuckDbResult<Library> open(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return engine_failure("DuckDB shared-library path contains an interior NUL byte");
  }
  const std::string terminated(path);
  dlerror();  // a failure left by an earlier call must not be taken for this one's
  void* handle = dlopen(terminated.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    std::string reason = take_loader_error();
    if (reason.empty()) reason = "unknown dynamic-loader error";
    return engine_failure("failed to load DuckDB shared library: {}", reason);
  }
  return Library(handle);
}

DuckDbResult<void*> symbol(const Library& library, const char* name) {
  dlerror();
  void* address = dlsym(library.handle(), name);
  // A symbol may legitimately sit at address 0, so only the loader's own report means missing.
  if (std::string failure = take_loader_error(); !failure.empty()) {
    return engine_failure("DuckDB shared library is missing required symbol {}: {}", name,
                          failure);
  }
  if (address == nullptr) {
    return engine_failure("DuckDB shared library returned a null address for required symbol {}",
                          name);
  }
  return address;
}

void* optional_symbol(const Library& library, const char* name) {
  dlerror();
  void* address = dlsym(library.handle(), name);
  return take_loader_error().empty() ? address : nullptr;
}

}  // namespace platform
}  // namespace quillmere::analytical::loader
