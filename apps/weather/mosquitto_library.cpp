// Loading libmosquitto with dlopen into one table of function pointers.

#include "apps/weather/mosquitto_library.h"

#include <dlfcn.h>

namespace {

struct Loaded {
    MosquittoLibrary functions;
    bool complete = false;
    std::string why;
};

// A function pointer from dlsym's object pointer; POSIX guarantees the two convert.
template <typename Function>
bool take(void* handle, const char* name, Function& slot, std::string& why) {
    dlerror();
    slot = reinterpret_cast<Function>(dlsym(handle, name));
    if (slot != nullptr) return true;
    const char* error = dlerror();
    why = error ? error : std::string(name) + " is missing";
    return false;
}

Loaded load() {
    Loaded loaded;
    // RTLD_LOCAL: its symbols (and those of the TLS libraries) stay out of the
    // program's namespace. RTLD_NOW: a library that lacks something it needs fails
    // here, not in the middle of a run.
    void* handle = dlopen(MOSQUITTO_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = dlerror();
        loaded.why = error ? error : "not found";
        return loaded;
    }
    // The handle is never closed, also not after a missing function: libcrypto behind
    // the library may have set exit handlers that must find their code still mapped.
#define MOSQUITTO_TAKE(name) \
    if (!take(handle, "mosquitto_" #name, loaded.functions.mosquitto_##name, loaded.why)) return loaded;
    MOSQUITTO_FUNCTIONS(MOSQUITTO_TAKE)
#undef MOSQUITTO_TAKE
    loaded.complete = true;
    return loaded;
}

}  // namespace

const MosquittoLibrary* mosquitto_library_load(std::string& why) {
    static const Loaded loaded = load();
    why = loaded.why;
    return loaded.complete ? &loaded.functions : nullptr;
}
