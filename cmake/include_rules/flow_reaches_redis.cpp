// Not compiled: the include check's test reads it as a file of the flow pipeline's folder,
// with the pipeline's own dependencies, reaching into the Redis connector.
#include "service/flow/platform.h"
#include "service/init/redisdb/client.h"
