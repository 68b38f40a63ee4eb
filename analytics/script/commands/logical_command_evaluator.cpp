// And, Or and Not: the handlers live in operators.cpp.
#include "analytics/script/commands/command_evaluator.h"
#include "analytics/script/commands/operators.h"

APMPLogicalCommandEvaluator::APMPLogicalCommandEvaluator()
    : APMPTableCommandEvaluator(ArgumentMode::kRaw, APMPLogicalCommandHandlers()) {}
