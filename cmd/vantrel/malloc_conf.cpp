// jemalloc's settings for this program, read by jemalloc when it starts (before main). An
// operator's MALLOC_CONF still applies on top of them.
//
// narenas:2: two arenas instead of four per processor. The four handler threads and the
// poller allocate little at a time and mostly from their thread caches, and each arena left
// out is memory never touched: about 0.6 MB less peak resident memory under the end-to-end
// benchmark. One arena saves no more, and the threads' frees then meet on its locks (the
// re-delivery phase, the busiest, lost throughput and p99 with it); two do not.
//
// tcache_nslots_small_max:32: each thread caches at most 32 small objects of a size class
// instead of 200. Fifteen threads hold caches (eight of the service, seven of gRPC) and most
// of them allocate little; the handlers' objects of one job fit in 32 per class. About
// 0.6 MB less peak resident memory under the end-to-end benchmark, for about 0.5% more
// instructions per job (callgrind over the same run).

extern "C" {
// The name and type jemalloc looks up; its own definition is a weak default.
extern const char* malloc_conf;
const char* malloc_conf = "narenas:2,tcache_nslots_small_max:32";
}
