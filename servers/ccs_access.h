// Blocking access to the configuration store: the store password from "ccs-auth.conf", the
// authenticated blocking connection, and the conversion of a text vector into an argument array.
// A blocking store context belongs to the thread that asked for it (the main thread for the
// managers).
#pragma once

#include <hiredis/hiredis.h>
#include <stddef.h>

#include <string>
#include <vector>

// Size of the password buffer the store connections read into.
constexpr size_t CCS_PSW_BUF_SIZE = 101;

// Reads the store password from "<dir>/ccs-auth.conf" into `buf` (cut to `size`, terminated):
// 0 with the password, or with an empty text when there is no file; -1 when the file has no
// "requirepass " line (or the path does not fit); -3 when that line has no newline.
int get_ccs_password_from(const char* dir, char* buf, size_t size);
// The same in the configured directory (`config_path` of the running configuration).
int get_ccs_password(char* buf, size_t size);

// Connects `*ctx` to the store's unix socket at `path` and authenticates it with the store
// password. A context the caller still holds is freed first. Returns 1 when connected and
// authenticated; 0 otherwise, with `*ctx` null.
int ccsConnect(bool use_ccs, const char* path, redisContext** ctx);

// Points argv[i]/argvlen[i] at the characters of each text of `v` (any bytes). Returns the count,
// or -1 when `v` has more entries than `capacity`. The pointers live as long as `v` is unchanged.
int vectorToArgv(const std::vector<std::string>& v, const char** argv, size_t* argvlen, size_t capacity);
