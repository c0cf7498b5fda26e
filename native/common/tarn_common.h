// The shared layer over the Python object model, used by every native module.
#pragma once

#include "common/attrs.h"
#include "common/checks.h"
#include "common/host_classes.h"
#include "common/interned.h"
#include "common/pass_class.h"
#include "common/recursion.h"
#include "common/text.h"
#include "common/visited.h"
