#pragma once
// libmosquitto, loaded at run time: only a station started with --mqtt pays for it and
// for the TLS libraries it pulls in. mosquitto.h still gives the types and constants;
// each pointer's type is taken from the function it stands for, so that the
// signatures follow the header.

#include <mosquitto.h>

#include <string>

// Its run-time name (Debian's libmosquitto1); the header's own version is 2.x.
inline constexpr const char* MOSQUITTO_LIBRARY_NAME = "libmosquitto.so.1";

// The functions weather_station calls, each once in this list.
#define MOSQUITTO_FUNCTIONS(X)    \
    X(lib_init)                   \
    X(lib_cleanup)                \
    X(new)                        \
    X(destroy)                    \
    X(connect_callback_set)       \
    X(disconnect_callback_set)    \
    X(publish_callback_set)       \
    X(threaded_set)               \
    X(loop)                       \
    X(connect_async)              \
    X(reconnect_async)            \
    X(disconnect)                 \
    X(publish)                    \
    X(strerror)                   \
    X(connack_string)             \
    X(username_pw_set)            \
    X(tls_set)                    \
    X(int_option)                 \
    X(will_set)

// Each member is named after its function: library->mosquitto_publish(...).
struct MosquittoLibrary {
#define MOSQUITTO_POINTER(name) decltype(&::mosquitto_##name) mosquitto_##name = nullptr;
    MOSQUITTO_FUNCTIONS(MOSQUITTO_POINTER)
#undef MOSQUITTO_POINTER
};

// Loads the library and takes every function of the list, the first time it is asked;
// later calls give the same answer. nullptr when the library or one of the functions
// is missing, with the loader's reason in why.
const MosquittoLibrary* mosquitto_library_load(std::string& why);
