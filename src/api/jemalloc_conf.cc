// The settings of the server's allocator, jemalloc (linked by the build in
// place of glibc's malloc). Two arenas instead of jemalloc's four per CPU:
// the server's threads come and go (connections, requests, background
// work), and spread over many arenas their freed memory stayed behind in
// arenas that few threads used again. Freed pages go back to the system
// after a second instead of ten, so a burst of large answers does not stay
// in RSS. Measured with scripts/soak; MALLOC_CONF in the environment still
// takes precedence.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:2,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
