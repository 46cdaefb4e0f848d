// Not compiled: the include check's test reads it as a file of the flow pipeline's folder,
// with the pipeline's own dependencies, reaching into the Zeebe connector.
#include "service/flow/flow_task.h"
#include "service/init/zeebe/zeebe.h"
