// The scratch folder and file checks live in core/testsupport/temp_dir.h
// (core tests use them too); this path still names them for tests that
// include it.
#pragma once

#include "core/testsupport/temp_dir.h"
