#pragma once
// The asynchronous runtime primitives in one include: queues, one-shot, watch,
// notification, locks, tasks with join handles, select and the injectable clock.

#include "utils/async/clock.h"
#include "utils/async/queue.h"
#include "utils/async/spawn.h"
#include "utils/async/sync.h"
#include "utils/async/wait.h"
