#include "nuvik/instances.h"

#include <testthat.h>
