#include "archive/files.h"
