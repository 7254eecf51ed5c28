// A test hook, preloaded into a converter with LD_PRELOAD by the fault
// tests: it changes a file after the directory walk has listed it and before
// the converter reads it, with no race. Right before a file whose name starts
// with "Vanishing_" is opened, it is removed; one whose name starts with
// "Directory_" is replaced by an empty directory of the same name. Every
// other open goes through unchanged.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

namespace {

void change_before_open(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (std::strncmp(name, "Vanishing_", 10) == 0) {
    ::unlink(path);
  } else if (std::strncmp(name, "Directory_", 10) == 0 && ::unlink(path) == 0) {
    ::mkdir(path, 0755);
  }
}

using OpenFunction = int (*)(const char*, int, ...);

int forward(const char* symbol, const char* path, int flags, mode_t mode) {
  change_before_open(path);
  const auto next = reinterpret_cast<OpenFunction>(::dlsym(RTLD_NEXT, symbol));
  return next(path, flags, mode);
}

}  // namespace

// The mode argument is there only when a file may be created.
#define VELMAR_OPEN_HOOK(symbol)                                      \
  extern "C" int symbol(const char* path, int flags, ...) {           \
    mode_t mode = 0;                                                  \
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) { \
      va_list arguments;                                              \
      va_start(arguments, flags);                                     \
      mode = static_cast<mode_t>(va_arg(arguments, int));             \
      va_end(arguments);                                              \
    }                                                                 \
    return forward(#symbol, path, flags, mode);                       \
  }

VELMAR_OPEN_HOOK(open)
VELMAR_OPEN_HOOK(open64)
