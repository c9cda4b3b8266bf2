// What every GMime user in the tree shares: GMime set up once per process,
// and GObject references owned like any other pointer. Header only, for the
// rooms that link GMime.
#pragma once

#include <gmime/gmime.h>

#include <memory>
#include <mutex>

namespace kovra {

struct GObjectDeleter {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

inline void InitGMimeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace kovra
