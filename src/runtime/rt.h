// The asynchronous runtime in one include: tasks, channels, locks, time, select, block_on.
#pragma once

#include "runtime/broadcast.h"
#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/rwlock.h"
#include "runtime/select.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "runtime/task_local.h"
#include "runtime/task_set.h"
#include "runtime/time.h"
