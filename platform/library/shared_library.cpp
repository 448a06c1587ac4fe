#include "platform/library/shared_library.h"

#include <dlfcn.h>

namespace vokari::platform {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& file_name) {
  // Local: the library's names stay out of the global scope, so they never stand in for
  // the program's own.
  void* handle = ::dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(file_name + ": " + (why != nullptr ? why : "no se pudo abrir"));
  }
  return SharedLibrary(handle);
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return ::dlsym(handle_, name);
}

}  // namespace vokari::platform
