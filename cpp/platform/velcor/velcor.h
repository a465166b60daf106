#pragma once
// The frame library: RGB-D frame, workspace, array and point helpers, stage
// timer and the base classes of pose types and detectors.
#include "platform/velcor/array_utils.h"
#include "platform/velcor/bases.h"
#include "platform/velcor/proc_utils.h"
#include "platform/velcor/rgbd.h"
#include "platform/velcor/timer.h"
#include "platform/velcor/workspace.h"
