// Arithmetic: the handlers live in operators.cpp.
#include "analytics/script/commands/command_evaluator.h"
#include "analytics/script/commands/operators.h"

APMPMathCommandEvaluator::APMPMathCommandEvaluator()
    : APMPTableCommandEvaluator(ArgumentMode::kEvaluated, APMPMathCommandHandlers()) {}
