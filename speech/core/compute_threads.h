// Automatic compute thread counts, chosen when a run starts from the cores idle at that
// moment rather than once for the program's life: a desktop app lives for days beside
// programs that come and go, and the one-minute load average mostly counts this program's
// own previous runs.
#pragma once

namespace transcribe {

// How big a graph is for its thread count: a window's products (thousands of columns) use
// every idle core; a one-token step spends much of its time at the barriers between its
// small nodes, where a sleeping thread costs a wake-up.
enum class GraphSize { window, step };

// The machine as a run starts: the CPUs of this process's affinity mask, how many of them
// other programs' tasks keep busy, this program's own runnable threads besides the reader,
// which are not counted busy (its voice detector, recorder and window threads, or compute
// threads still spinning from the step before, give up their cores to the run), and the CPUs a
// cgroup CPU quota allows (0: no quota).
struct CoreUse {
  int cpus = 1;
  int others_running = 0;
  int own_running = 0;
  int quota_cpus = 0;
};

// The scheduling state of a /proc/<pid>/task/<tid>/stat line ('R' runnable, 'S' sleeping...),
// read after the command's closing parenthesis (a command may hold blanks and parentheses);
// 0 when the line has none.
char state_from_task_stat(const char* text);

// The CPU a task last ran on (field 39, `processor`, of a stat line; a runnable task waits in
// that CPU's queue), or -1 when the line has no such field.
int processor_from_task_stat(const char* text);

// Reads the CPU affinity mask, the runnable tasks of every process's threads on each CPU of
// the mask (a CPU with one or more counts busy; this process's own are left out, tasks of
// other PID namespaces are not seen) and the cgroup CPU quota; without them, every CPU of the
// mask counted idle. Says in the debug log the mask's size, the busy CPUs in it, this
// program's own runnable threads and the quota.
CoreUse read_core_use();

// The cores a run may take: the mask's CPUs less the busy ones, at most the quota's, at least 1.
int idle_cores(const CoreUse& use);

// True when the compute threads sleep at once between graph steps (the wait a program
// linking the library chose as it started on a busy machine, or the user's own).
bool compute_threads_sleep();

// idle_cores, capped at `cap`; a step graph is capped further at 4 when the
// threads sleep between its steps: beyond that every step waits for more wake-ups than the
// extra threads save.
int automatic_threads(const CoreUse& use, GraphSize size, bool threads_sleep, int cap);

// What one step graph asks of its threads: every node ends at a barrier all of them wait at,
// and its matrix products stream the weights, the work a further thread shares.
struct StepWork {
  int nodes = 0;
  double weight_bytes = 0.0;
};

// The thread count that computes such a step fastest, at most `cap` (the run's count). At t
// threads a node takes its weights' stream divided by t plus a wait at its barrier that grows
// with t; the sum is least near t = sqrt(bytes per node / the bytes a thread streams while the
// barrier waits for one more thread), far longer when the threads sleep between steps than
// when they spin. A small model's step (a few KiB a node) computes fastest on one thread.
int step_threads(const StepWork& work, bool threads_sleep, int cap);

// Whether a run measures such a step's count around the rule's (StepThreadProbe): not when a
// node's weights are so few that a second thread would lose even at barriers several times
// cheaper than the rule assumes (the rule errs the other way on a busy or virtual machine, where
// a barrier costs more).
bool step_threads_measured(const StepWork& work, bool threads_sleep);

}  // namespace transcribe
