// Bitwise operators: the handlers live in operators.cpp.
#include "analytics/script/commands/command_evaluator.h"
#include "analytics/script/commands/operators.h"

APMPBitwiseCommandEvaluator::APMPBitwiseCommandEvaluator()
    : APMPTableCommandEvaluator(ArgumentMode::kEvaluated, APMPBitwiseCommandHandlers()) {}
