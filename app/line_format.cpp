#include "app/line_format.h"
