// jemalloc's settings for this program, read by jemalloc when it starts (before main). An
// operator's MALLOC_CONF still applies on top of them.
//
// narenas:2: two arenas instead of four per processor. The four handler threads and the
// poller allocate little at a time and mostly from their thread caches, and each arena left
// out is memory never touched: about 0.6 MB less peak resident memory under the end-to-end
// benchmark. One arena saves no more, and the threads' frees then meet on its locks (the
// re-delivery phase, the busiest, lost throughput and p99 with it); two do not.

extern "C" {
// The name and type jemalloc looks up; its own definition is a weak default.
extern const char* malloc_conf;
const char* malloc_conf = "narenas:2";
}
