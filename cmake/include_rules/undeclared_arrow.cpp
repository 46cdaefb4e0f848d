// Not compiled: the include check's test reads it as a file of a module that declared only
// the errors module and reaches into the templates as well.
#include <string>

#include "service/errors/error.h"
#include "service/flow/template.h"
