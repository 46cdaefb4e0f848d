// Not compiled: the include check's test reads it as a file of the flow pipeline's folder,
// with the pipeline's own dependencies, reaching into the API client.
#include "service/flow/platform.h"
#include "service/api/client.h"
