// Equality and ordering: the handlers live in operators.cpp.
#include "analytics/script/commands/command_evaluator.h"
#include "analytics/script/commands/operators.h"

APMPComparisonCommandEvaluator::APMPComparisonCommandEvaluator()
    : APMPTableCommandEvaluator(ArgumentMode::kExactlyTwoEvaluated,
                                APMPComparisonCommandHandlers()) {}
