// The workflow engine in one include: workflows and their steps, runs and their handlers, the step registry.
#pragma once

#include "core/backoff.h"
#include "engine/handler.h"
#include "core/retry_config.h"
#include "engine/step_registry.h"
#include "engine/workflow.h"
