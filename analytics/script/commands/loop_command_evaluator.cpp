// Loops: the handlers live in loops.cpp.
#include "analytics/script/commands/command_evaluator.h"
#include "analytics/script/commands/loops.h"

APMPLoopCommandEvaluator::APMPLoopCommandEvaluator()
    : APMPTableCommandEvaluator(ArgumentMode::kRaw, APMPLoopCommandHandlers()) {}
