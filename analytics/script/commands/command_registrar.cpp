#include "analytics/script/commands/command_registrar.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "analytics/script/commands/commands.h"
#include "analytics/script/commands/evaluator.h"
#include "analytics/script/memory_account.h"
#include "analytics/script/runtime_limits.h"
#include "analytics/script/scope.h"
#include "analytics/script/values/array_value.h"
#include "analytics/script/values/function_value.h"

namespace {

// Evaluations nested on this thread.
thread_local int evaluationDepth = 0;

class DepthGuard {
 public:
  DepthGuard() { ++evaluationDepth; }
  ~DepthGuard() { --evaluationDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// Counts one evaluation (APMPIncrementInstructionCounter(), with the runtime's hidden counter
// read in place). False with the error at the limit.
__attribute__((always_inline)) inline bool CountInstruction(const APMPScopeRef& scope,
                                                            APMPError* error) {
  if (APMPScope* owner = scope->instructionCounterScope()) {
    const int32_t count = owner->instructionCount();
    if (count >= APMPInstructionCountHardLimit) {
      return APMPSetError(error, APMPErrorCodeInstructionLimit);
    }
    owner->setInstructionCount(count + 1);
    return true;
  }
  APMPIncrementInstructionCounter(scope, error);
  return !*error;
}

// The error of an assignment that found no scope holding its name: the limit's when the search
// may have been stopped at the event's stop point instead (APMPScope::SearchStopped()).
int64_t UndeclaredAssignmentError() {
  return APMPScope::SearchStopped() ? APMPErrorCodeInstructionLimit
                                    : APMPErrorCodeUndeclaredAssignment;
}

// Another reference to a value, with the reference count's update in place: g++ leaves the
// shared pointer's copy as a call of its own in the large evaluation functions.
template <typename T>
__attribute__((always_inline, flatten)) inline APMPRef<T> Copied(const APMPRef<T>& value) {
  return value;
}

// Empties a reference, deciding in place the usual case of one already empty: g++ leaves the
// release of a reference as a call of its own in the large evaluation functions.
template <typename T>
__attribute__((always_inline)) inline void Clear(APMPRef<T>* reference) {
  if (*reference) reference->reset();
}

// Memory held for as long as the object lives, as a value of that size would hold it.
class TransientCharge {
 public:
  explicit TransientCharge(int64_t bytes) : account_(APMPMemoryAccount::current().get()) {
    if (account_) account_->charge(bytes_ = bytes);
  }
  ~TransientCharge() {
    if (account_) account_->charge(-bytes_);
  }
  TransientCharge(const TransientCharge&) = delete;
  TransientCharge& operator=(const TransientCharge&) = delete;

 private:
  APMPMemoryAccount* account_;
  int64_t bytes_ = 0;
};

// A pure expression compiled once: number literals, reads of variables by literal name, and the
// arithmetic and ordering commands over them, in postfix order. Running it reads variables and
// changes nothing, so a run that meets a value other than a number can be dropped and the node
// evaluated the usual way, as if the run never happened.
class NumericPlan final : public APMPStatementPlan {
 public:
  enum class Op : uint8_t {
    kConstant,
    kRead,
    kAdd,
    kSubtract,
    kMultiply,
    kDivide,
    kModulus,
    kLessThan,
    kLessThanEquals,
    kGreaterThan,
    kGreaterThanEquals,
  };
  struct Step {
    Op op;
    double constant;             // kConstant.
    const std::u16string* name;  // kRead: the text of the node's literal, which outlives the plan.
    mutable APMPScope::NameCache cache;  // kRead.
  };
  static constexpr size_t kMaximumSteps = 15;

  NumericPlan(const Step* steps, size_t count, int32_t instructions, int32_t span, bool truth)
      : count_(count), instructions_(instructions), span_(span), truth_(truth) {
    std::copy(steps, steps + count, steps_);
    ticket_.set(APMPHeapBlockBytes(sizeof(NumericPlan)));
    // A variable and a number combined (i < n, i + 1) runs without the stack of steps.
    readConstant_ = count == 3 && steps[0].op == Op::kRead && steps[1].op == Op::kConstant &&
                    steps[2].op != Op::kDivide && steps[2].op != Op::kModulus;
  }

  // What evaluating the node counts.
  int32_t instructions() const { return instructions_; }
  // Nesting levels the evaluation enters below the caller's: it needs depth + span <= maximum.
  int32_t span() const { return span_; }
  // True when the node is an ordering (its result a boolean), false for a number.
  bool truth() const { return truth_; }

  // The node's number (its truth as 1 or 0 for an ordering). False when a read meets anything
  // but a number.
  __attribute__((always_inline)) bool run(const APMPScope& scope, double* result) const {
    return readConstant_ ? runReadConstant(scope, result) : runSteps(scope, result);
  }

  // The shared mark of a node that has no plan.
  static const APMPStatementPlan* none() { return &kNoPlan; }

 private:
  class NoPlan final : public APMPStatementPlan {
   public:
    constexpr NoPlan() = default;
    void dispose() const override {}
  };
  static const NoPlan kNoPlan;

  __attribute__((always_inline)) bool runReadConstant(const APMPScope& scope,
                                                      double* result) const {
    const APMPValueRef* value = scope.find(*steps_[0].name, &steps_[0].cache);
    if (!value || !*value || !(*value)->isNumber()) return false;
    const double x = static_cast<const APMPNumberValue&>(**value).value();
    const double y = steps_[1].constant;
    switch (steps_[2].op) {
      case Op::kAdd:
        *result = x + y;
        break;
      case Op::kSubtract:
        *result = x - y;
        break;
      case Op::kMultiply:
        *result = x * y;
        break;
      case Op::kLessThan:
        *result = x < y;
        break;
      case Op::kLessThanEquals:
        *result = x <= y;
        break;
      case Op::kGreaterThan:
        *result = y < x;
        break;
      default:
        *result = y <= x;
        break;
    }
    return true;
  }

  bool runSteps(const APMPScope& scope, double* result) const {
    double stack[kMaximumSteps];
    size_t top = 0;
    for (size_t i = 0; i < count_; ++i) {
      const Step& step = steps_[i];
      if (step.op == Op::kConstant) {
        stack[top++] = step.constant;
        continue;
      }
      if (step.op == Op::kRead) {
        const APMPValueRef* value = scope.find(*step.name, &step.cache);
        if (!value || !*value || !(*value)->isNumber()) return false;
        stack[top++] = static_cast<const APMPNumberValue&>(**value).value();
        continue;
      }
      const double y = stack[--top];
      const double x = stack[top - 1];
      double z = 0;
      switch (step.op) {
        case Op::kAdd:
          z = x + y;
          break;
        case Op::kSubtract:
          z = x - y;
          break;
        case Op::kMultiply:
          z = x * y;
          break;
        case Op::kDivide:
          z = x / y;
          break;
        case Op::kModulus:
          z = std::fmod(x, y);
          break;
        case Op::kLessThan:
          z = x < y;
          break;
        case Op::kLessThanEquals:
          z = x <= y;
          break;
        case Op::kGreaterThan:
          z = y < x;
          break;
        default:
          z = y <= x;
          break;
      }
      stack[top - 1] = z;
    }
    *result = stack[0];
    return true;
  }

  Step steps_[kMaximumSteps];
  bool readConstant_ = false;  // Three steps: a read, a constant, an operation but / or %.
  size_t count_;
  int32_t instructions_;
  int32_t span_;
  bool truth_;
  APMPMemoryTicket ticket_;
};

constinit const NumericPlan::NoPlan NumericPlan::kNoPlan;

// Where a node that reads, assigns or calls a variable of a literal name found it last time,
// made on the node's first run.
class NamePlan final : public APMPStatementPlan {
 public:
  NamePlan() { ticket_.set(APMPHeapBlockBytes(sizeof(NamePlan))); }
  APMPScope::NameCache* cache() const { return &cache_; }
  // For an assignment: the plan of its value when that is arithmetic (found on first use).
  const NumericPlan* valuePlan() const { return valuePlan_; }
  bool knowsValuePlan() const { return knowsValuePlan_; }
  void setValuePlan(const NumericPlan* plan) const {
    valuePlan_ = plan;
    knowsValuePlan_ = true;
  }

 private:
  mutable APMPScope::NameCache cache_;
  mutable const NumericPlan* valuePlan_ = nullptr;  // Owned by the value's node.
  mutable bool knowsValuePlan_ = false;
  APMPMemoryTicket ticket_;
};

// An If that guards a return of a variable ("if (n < 2) return n;"): two arguments, the condition
// an ordering with a NumericPlan, the branch a Quote of one Return of a literal read. Made on the
// If's first run in a body list, which then runs it in one step when no limit is near.
class GuardPlan final : public APMPStatementPlan {
 public:
  GuardPlan(const NumericPlan* condition, const APMPValueList* returned,
            const APMPStatementValue* read, APMPScope::NameCache* cache)
      : condition_(condition), returned_(returned), read_(read), cache_(cache) {
    ticket_.set(APMPHeapBlockBytes(sizeof(GuardPlan)));
  }
  // Owned by the If's nodes, which outlive the plan.
  const NumericPlan& condition() const { return *condition_; }
  const APMPValueList& returned() const { return *returned_; }  // The Return's arguments.
  const std::u16string& name() const {
    return static_cast<const APMPStringValue&>(*read_->arguments()[0]).value();
  }
  APMPScope::NameCache* cache() const { return cache_; }  // The read's.

 private:
  const NumericPlan* condition_;
  const APMPValueList* returned_;
  const APMPStatementValue* read_;
  APMPScope::NameCache* cache_;
  APMPMemoryTicket ticket_;
};

}  // namespace

// The commands that the registrar runs itself. Each gives exactly what the family's handler
// gives for the same arguments, counting the same instructions in the same order: every
// argument evaluation counts one, a literal argument included.
class APMPCommandRegistrar::Runner {
 public:
  using Fast = APMPCommandRegistrar::Fast;

  // The name of a Get node whose one argument is a literal string, else null. Such a read
  // changes nothing, so a value read before it stays where it is.
  __attribute__((always_inline)) static const std::u16string* LiteralGetName(
      const APMPCommandRegistrar& registrar, const APMPValueRef& node) {
    if (!node || !node->isStatement()) return nullptr;
    const auto& statement = static_cast<const APMPStatementValue&>(*node);
    if (statement.dispatch() != registrar.getDispatch_ || statement.arguments().size() != 1) {
      return nullptr;
    }
    const APMPValueRef& name = statement.arguments()[0];
    if (!name || !name->isString()) return nullptr;
    return &static_cast<const APMPStringValue&>(*name).value();
  }

  // True when evaluating the node changes no variable or value: a literal or a literal Get.
  static bool IsPure(const APMPCommandRegistrar& registrar, const APMPValueRef& node) {
    return !node || !node->isStatement() || LiteralGetName(registrar, node);
  }

  // An evaluated argument: held, or read in place.
  struct OperandValue {
    // A value of its own, or one read in place. (Constructors rather than an aggregate: g++
    // clears an aggregate result with a string store, slow for so few bytes.)
    OperandValue(APMPValueRef value) : held(std::move(value)) {}
    OperandValue(std::nullptr_t, const APMPValueRef* place) : borrowed(place) {}

    APMPValueRef held;
    const APMPValueRef* borrowed = nullptr;

    const APMPValueRef& value() const { return borrowed ? *borrowed : held; }
    // The value as a reference of its own.
    APMPValueRef take() { return borrowed ? Copied(*borrowed) : std::move(held); }
  };

  // Evaluates an argument node as evaluateStatement() does. A literal is counted and read in
  // place; with `borrow`, so is the result of a literal Get (valid until the next evaluation,
  // so only a literal or a literal Get may be evaluated before it is used).
  // On failure the error is set and the value is undefined. (The result is made in the caller's
  // frame, so that a value just returned is not copied again.)
  __attribute__((always_inline)) static OperandValue Operand(const APMPCommandRegistrar& registrar,
                                                             const APMPValueRef& node,
                                                             const APMPScopeRef& scope, bool borrow,
                                                             APMPError* error) {
    if (!node || !node->isStatement()) {
      if (!CountInstruction(scope, error)) return OperandValue{nullptr, &APMPUndefined()};
      return OperandValue{nullptr, node ? &node : &APMPUndefined()};
    }
    if (const std::u16string* name = LiteralGetName(registrar, node)) {
      // The Get, then its literal name: both counted at once when neither reaches a limit.
      APMPScope* owner = scope->instructionCounterScope();
      if (owner && owner->instructionCount() <= APMPInstructionCountHardLimit - 2 &&
          evaluationDepth < APMPMaximumEvaluationDepth) {
        owner->setInstructionCount(owner->instructionCount() + 2);
      } else if (!Enter(scope, error) || !CountInstruction(scope, error)) {
        return OperandValue{nullptr, &APMPUndefined()};
      }
      const APMPValueRef* value =
          scope->find(*name, NameCacheOf(static_cast<const APMPStatementValue&>(*node)));
      if (!value) {
        if (APMPScope::SearchStopped()) APMPSetError(error, APMPErrorCodeInstructionLimit);
        value = &APMPUndefined();
      }
      // Outside a runtime the count is a variable that counting may declare, which could move
      // the value read; there it is always copied.
      if (borrow && owner) return OperandValue{nullptr, value};
      return OperandValue{*value};
    }
    if (registrar.cachesDispatch_) {
      const NumericPlan* plan = nullptr;
      double number = 0;
      if (RunPlan(registrar, static_cast<const APMPStatementValue&>(*node), scope, &plan,
                  &number)) {
        if (plan->truth()) {
          return OperandValue{nullptr, &APMPBooleanValue::booleanValueWithBool(number != 0)};
        }
        return OperandValue{APMPNumberValue::numberWithDouble(number)};
      }
    }
    return OperandValue{registrar.evaluateStatement(node, scope, error)};
  }

  static APMPValueRef Get(const APMPCommandRegistrar& registrar,
                          const APMPStatementValue& statement, const APMPScopeRef& scope,
                          APMPError* error) {
    const APMPValueRef& nameNode = statement.arguments()[0];
    const OperandValue operand = Operand(registrar, nameNode, scope, true, error);
    if (*error) return APMPUndefined();
    const APMPValueRef& name = operand.value();
    if (!name->isString()) {
      APMPSetError(error, APMPErrorCodeArgumentKind);
      return APMPUndefined();
    }
    // A computed name may differ from run to run, so only a literal one is remembered.
    const std::u16string& text = static_cast<const APMPStringValue&>(*name).value();
    const APMPValueRef* value = nameNode && nameNode->isString()
                                    ? scope->find(text, NameCacheOf(statement))
                                    : scope->find(text);
    if (!value && APMPScope::SearchStopped()) APMPSetError(error, APMPErrorCodeInstructionLimit);
    return value ? *value : APMPUndefined();
  }

  // An assignment. With a literal name and a number to assign, the variable's own number is
  // overwritten when no one else holds it; without `kResult` the result is then not made (null:
  // the statement's value is not wanted, and a number is no control value).
  template <bool kResult>
  static APMPValueRef Assign(const APMPCommandRegistrar& registrar,
                             const APMPStatementValue& statement, const APMPScopeRef& scope,
                             APMPError* error) {
    const APMPValueList& arguments = statement.arguments();
    const APMPValueRef& nameNode = arguments[0];
    if (nameNode && nameNode->isString()) {
      if (!CountInstruction(scope, error)) return APMPUndefined();
      double number = 0;
      APMPValueRef value;
      const bool isNumber = Numeric(registrar, arguments[1], scope, &number, &value, error);
      if (*error) return APMPUndefined();
      const std::u16string& name = static_cast<const APMPStringValue&>(*nameNode).value();
      APMPScope::NameCache* cache = NameCacheOf(statement);
      if (isNumber) {
        const APMPValueRef* written = nullptr;
        if (!scope->assignNumberIfDeclared(number, std::move(value), name, &written, cache)) {
          APMPSetError(error, UndeclaredAssignmentError());
          return APMPUndefined();
        }
        if (!kResult) return nullptr;
        if (written) return *written;
        return value ? std::move(value) : APMPNumberValue::numberWithDouble(number);
      }
      if (!scope->assignIfDeclared(APMPValueRef(value), name, cache)) {
        APMPSetError(error, UndeclaredAssignmentError());
        return APMPUndefined();
      }
      return value;
    }
    const OperandValue nameOperand =
        Operand(registrar, arguments[0], scope, IsPure(registrar, arguments[1]), error);
    if (*error) return APMPUndefined();
    OperandValue operand = Operand(registrar, arguments[1], scope, false, error);
    if (*error) return APMPUndefined();
    APMPValueRef value = operand.take();
    const APMPValueRef& name = nameOperand.value();
    if (!name->isString()) {
      APMPSetError(error, APMPErrorCodeArgumentKind);
      return APMPUndefined();
    }
    if (!scope->assignIfDeclared(value, static_cast<const APMPStringValue&>(*name).value())) {
      APMPSetError(error, UndeclaredAssignmentError());
      return APMPUndefined();
    }
    return value;
  }

  // evaluateStatementForEffect(): an assignment or a call whose value is not wanted is run
  // without making the value; anything else as evaluateStatement() runs it.
  __attribute__((always_inline)) static APMPValueRef Effect(const APMPCommandRegistrar& registrar,
                                                            const APMPValueRef& statement,
                                                            const APMPScopeRef& scope,
                                                            APMPError* error) {
    if (registrar.cachesDispatch_ && statement && statement->isStatement()) {
      const auto& node = static_cast<const APMPStatementValue&>(*statement);
      const Dispatch* dispatch = DispatchOf(registrar, node);
      if (dispatch->fast == Fast::kAssign && node.arguments().size() == 2) {
        if (AssignArithmetic(registrar, node, scope, error)) {
          return *error ? APMPUndefined() : nullptr;
        }
        if (!Enter(scope, error)) return APMPUndefined();
        DepthGuard guard;
        return Assign<false>(registrar, node, scope, error);
      }
      if (dispatch == &registrar.functionDispatch_) {
        // A call whose value is not wanted: a returned number is not made into a value.
        if (!Enter(scope, error)) return APMPUndefined();
        DepthGuard guard;
        double number = 0;
        return Call(registrar, node, scope, error, &number);
      }
    }
    return registrar.evaluateStatement(statement, scope, error);
  }

  // runIteration().
  __attribute__((always_inline)) static bool Iteration(const APMPCommandRegistrar& registrar,
                                                       const APMPValueList& body,
                                                       const APMPScopeRef& scope,
                                                       APMPValueRef* result, APMPError* error) {
    // Only a control value is looked at, so none is made for the other statements.
    for (const auto& statement : body) {
      APMPValueRef outcome = Effect(registrar, statement, scope, error);
      if (*error) {
        *result = APMPUndefined();
        return false;
      }
      if (!outcome || !outcome->isControl()) continue;
      const auto& control = static_cast<const APMPControlValue&>(*outcome);
      if (control.isBreak()) {
        *result = APMPUndefined();
        return false;
      }
      if (control.isReturn()) {
        *result = std::move(outcome);
        return false;
      }
      return true;  // Continue: the iteration ends here.
    }
    return true;
  }

  // The registrar's entry for a statement, resolved on its first run.
  __attribute__((always_inline)) static const Dispatch* DispatchOf(
      const APMPCommandRegistrar& registrar, const APMPStatementValue& statement) {
    auto dispatch = static_cast<const Dispatch*>(statement.dispatch());
    if (!dispatch) {
      auto it = registrar.dispatches_.find(statement.functionName());
      dispatch = it == registrar.dispatches_.end() ? &registrar.functionDispatch_ : &it->second;
      statement.setDispatch(dispatch);
    }
    return dispatch;
  }

  // The plan of a Get, Assign or call node (the only nodes that keep a NamePlan).
  __attribute__((always_inline)) static const NamePlan* NamePlanOf(
      const APMPStatementValue& statement) {
    const APMPStatementPlan* plan = statement.plan();
    if (!plan) plan = AdoptNamePlan(statement);
    return static_cast<const NamePlan*>(plan);
  }
  __attribute__((noinline)) static const APMPStatementPlan* AdoptNamePlan(
      const APMPStatementValue& statement) {
    return statement.adoptPlan(new NamePlan());
  }
  __attribute__((always_inline)) static APMPScope::NameCache* NameCacheOf(
      const APMPStatementValue& statement) {
    return NamePlanOf(statement)->cache();
  }

  // An assignment of arithmetic to a literal name, evaluated for its effect, in one step when no
  // limit is near and every read gives a number: what the statement, its name and its value
  // count is counted at once. False, with nothing counted or changed, when it is not such an
  // assignment or the step cannot be taken (the statement is then evaluated the usual way).
  static bool AssignArithmetic(const APMPCommandRegistrar& registrar,
                               const APMPStatementValue& statement, const APMPScopeRef& scope,
                               APMPError* error) {
    const APMPValueList& arguments = statement.arguments();
    const APMPValueRef& nameNode = arguments[0];
    if (!nameNode || !nameNode->isString()) return false;
    const NamePlan* names = NamePlanOf(statement);
    if (!names->knowsValuePlan()) PlanAssignedValue(registrar, arguments[1], *names);
    const NumericPlan* plan = names->valuePlan();
    if (!plan) return false;
    APMPScope* owner = scope->instructionCounterScope();
    const int32_t instructions = 2 + plan->instructions();
    if (!owner || owner->instructionCount() > APMPInstructionCountHardLimit - instructions ||
        evaluationDepth + 1 + plan->span() > APMPMaximumEvaluationDepth) {
      return false;
    }
    double number = 0;
    if (!plan->run(*scope, &number)) return false;
    owner->setInstructionCount(owner->instructionCount() + instructions);
    const APMPValueRef* written = nullptr;
    if (!scope->assignNumberIfDeclared(number, nullptr,
                                       static_cast<const APMPStringValue&>(*nameNode).value(),
                                       &written, names->cache())) {
      APMPSetError(error, APMPErrorCodeUndeclaredAssignment);
    }
    return true;
  }

  // The first run of an assignment: the plan of its value when that is arithmetic.
  __attribute__((noinline)) static void PlanAssignedValue(const APMPCommandRegistrar& registrar,
                                                          const APMPValueRef& valueNode,
                                                          const NamePlan& names) {
    const NumericPlan* plan = nullptr;
    if (valueNode && valueNode->isStatement()) {
      plan = PlanOf(registrar, static_cast<const APMPStatementValue&>(*valueNode));
      if (plan && plan->truth()) plan = nullptr;
    }
    names.setValuePlan(plan);
  }

  // The plan of an arithmetic or ordering node, made on its first use; null when the node is not
  // a pure expression of numbers (and for every other node).
  __attribute__((always_inline)) static const NumericPlan* PlanOf(
      const APMPCommandRegistrar& registrar, const APMPStatementValue& statement) {
    const Dispatch* dispatch = DispatchOf(registrar, statement);
    if (!IsArithmetic(dispatch->fast) && !IsOrdering(dispatch->fast)) return nullptr;
    const APMPStatementPlan* plan = statement.plan();
    if (!plan) plan = AdoptNumericPlan(registrar, statement, *dispatch);
    return plan == NumericPlan::none() ? nullptr : static_cast<const NumericPlan*>(plan);
  }
  // PlanOf() on a node's first use: compiles it (out of line, so that the steps being compiled
  // take no room in the frames of the evaluations that use a plan).
  __attribute__((noinline)) static const APMPStatementPlan* AdoptNumericPlan(
      const APMPCommandRegistrar& registrar, const APMPStatementValue& statement,
      const Dispatch& dispatch) {
    NumericPlan::Step steps[NumericPlan::kMaximumSteps];
    size_t count = 0;
    int32_t instructions = 0;
    int32_t span = 0;
    const bool planned = Compile(registrar, statement, steps, &count, &instructions, &span);
    return statement.adoptPlan(
        planned ? new NumericPlan(steps, count, instructions, span, IsOrdering(dispatch.fast))
                : NumericPlan::none());
  }

  // Appends the steps of a node to `steps`: a number literal, a read by literal name, or an
  // arithmetic or ordering node of two such. *instructions and *span get what evaluating the
  // node counts and the nesting it enters. False when the node is none of these or too large.
  static bool Compile(const APMPCommandRegistrar& registrar, const APMPValueRef& node,
                      NumericPlan::Step* steps, size_t* count, int32_t* instructions,
                      int32_t* span) {
    if (*count >= NumericPlan::kMaximumSteps || !node) return false;
    if (node->isNumber()) {
      steps[(*count)++] = {NumericPlan::Op::kConstant,
                           static_cast<const APMPNumberValue&>(*node).value(),
                           nullptr,
                           {}};
      *instructions = 1;
      *span = 0;
      return true;
    }
    if (!node->isStatement()) return false;
    const auto& statement = static_cast<const APMPStatementValue&>(*node);
    DispatchOf(registrar, statement);
    if (const std::u16string* name = LiteralGetName(registrar, node)) {
      steps[(*count)++] = {NumericPlan::Op::kRead, 0, name, {}};
      *instructions = 2;
      *span = 1;
      return true;
    }
    return Compile(registrar, statement, steps, count, instructions, span);
  }
  static bool Compile(const APMPCommandRegistrar& registrar, const APMPStatementValue& statement,
                      NumericPlan::Step* steps, size_t* count, int32_t* instructions,
                      int32_t* span) {
    const Dispatch* dispatch = DispatchOf(registrar, statement);
    const APMPValueList& arguments = statement.arguments();
    if (arguments.size() != 2 || !dispatch->handler) return false;
    NumericPlan::Op op;
    switch (dispatch->fast) {
      case Fast::kAdd:
        op = NumericPlan::Op::kAdd;
        break;
      case Fast::kSubtract:
        op = NumericPlan::Op::kSubtract;
        break;
      case Fast::kMultiply:
        op = NumericPlan::Op::kMultiply;
        break;
      case Fast::kDivide:
        op = NumericPlan::Op::kDivide;
        break;
      case Fast::kModulus:
        op = NumericPlan::Op::kModulus;
        break;
      case Fast::kLessThan:
        op = NumericPlan::Op::kLessThan;
        break;
      case Fast::kLessThanEquals:
        op = NumericPlan::Op::kLessThanEquals;
        break;
      case Fast::kGreaterThan:
        op = NumericPlan::Op::kGreaterThan;
        break;
      case Fast::kGreaterThanEquals:
        op = NumericPlan::Op::kGreaterThanEquals;
        break;
      default:
        return false;
    }
    // An ordering gives a boolean, which no arithmetic of the plan takes.
    int32_t xInstructions = 0, xSpan = 0, yInstructions = 0, ySpan = 0;
    if (!CompileOperand(registrar, arguments[0], steps, count, &xInstructions, &xSpan) ||
        !CompileOperand(registrar, arguments[1], steps, count, &yInstructions, &ySpan) ||
        *count >= NumericPlan::kMaximumSteps) {
      return false;
    }
    steps[(*count)++] = {op, 0, nullptr, {}};
    *instructions = 1 + xInstructions + yInstructions;
    *span = 1 + std::max(xSpan, ySpan);
    return true;
  }
  // An operand of arithmetic or ordering: anything Compile() takes except an ordering.
  static bool CompileOperand(const APMPCommandRegistrar& registrar, const APMPValueRef& node,
                             NumericPlan::Step* steps, size_t* count, int32_t* instructions,
                             int32_t* span) {
    if (node && node->isStatement() &&
        IsOrdering(DispatchOf(registrar, static_cast<const APMPStatementValue&>(*node))->fast)) {
      return false;
    }
    return Compile(registrar, node, steps, count, instructions, span);
  }

  // Runs the plan of an arithmetic or ordering node when no limit is near and every read gives a
  // number, counting what evaluating the node counts: *number gets its number (an ordering's
  // truth as 1 or 0). False, with nothing counted, otherwise (the node is then evaluated the
  // usual way).
  __attribute__((always_inline)) static bool RunPlan(const APMPCommandRegistrar& registrar,
                                                     const APMPStatementValue& statement,
                                                     const APMPScopeRef& scope,
                                                     const NumericPlan** used, double* number) {
    const NumericPlan* plan = PlanOf(registrar, statement);
    if (!plan) return false;
    APMPScope* owner = scope->instructionCounterScope();
    if (!owner ||
        owner->instructionCount() > APMPInstructionCountHardLimit - plan->instructions() ||
        evaluationDepth + plan->span() > APMPMaximumEvaluationDepth) {
      return false;
    }
    if (!plan->run(*scope, number)) return false;
    owner->setInstructionCount(owner->instructionCount() + plan->instructions());
    *used = plan;
    return true;
  }

  static bool IsArithmetic(Fast fast) {
    return fast == Fast::kAdd || fast == Fast::kSubtract || fast == Fast::kMultiply ||
           fast == Fast::kDivide || fast == Fast::kModulus;
  }

  static double Arithmetic(Fast fast, double x, double y) {
    switch (fast) {
      case Fast::kAdd:
        return x + y;
      case Fast::kSubtract:
        return x - y;
      case Fast::kMultiply:
        return x * y;
      case Fast::kDivide:
        return x / y;
      default:
        return std::fmod(x, y);
    }
  }

  // Evaluates a node as evaluateStatement() does. True when the result is a number, given in
  // *number; arithmetic on numbers (nested too) and a literal Get give it without making a value,
  // anything else leaves the result in *value (for a number too, so that it need not be made
  // again). False with the result in *value otherwise, undefined after an error.
  // *value is null before.
  static bool Numeric(const APMPCommandRegistrar& registrar, const APMPValueRef& node,
                      const APMPScopeRef& scope, double* number, APMPValueRef* value,
                      APMPError* error) {
    if (!node || !node->isStatement()) {
      if (!CountInstruction(scope, error)) {
        *value = APMPUndefined();
        return false;
      }
      if (node && node->isNumber()) {
        *number = static_cast<const APMPNumberValue&>(*node).value();
        return true;
      }
      *value = node ? node : APMPUndefined();
      return false;
    }
    if (registrar.cachesDispatch_) {
      const auto& statement = static_cast<const APMPStatementValue&>(*node);
      const Dispatch* dispatch = DispatchOf(registrar, statement);
      if (dispatch == &registrar.functionDispatch_) {
        return NumericCall(registrar, statement, scope, number, value, error);
      }
      if (LiteralGetName(registrar, node)) {
        OperandValue operand = Operand(registrar, node, scope, true, error);
        if (*error) {
          *value = APMPUndefined();
          return false;
        }
        const APMPValueRef& read = operand.value();
        if (read->isNumber()) {
          *number = static_cast<const APMPNumberValue&>(*read).value();
          return true;
        }
        *value = operand.take();
        return false;
      }
      const APMPValueList& arguments = statement.arguments();
      if (IsArithmetic(dispatch->fast) && arguments.size() == 2) {
        // A node known to have no compiled form (arithmetic over calls) skips the attempt.
        const NumericPlan* plan = nullptr;
        if (statement.plan() != NumericPlan::none() &&
            RunPlan(registrar, statement, scope, &plan, number)) {
          return true;
        }
        if (!Enter(scope, error)) {
          *value = APMPUndefined();
          return false;
        }
        DepthGuard guard;
        return NumericBinary(registrar, *dispatch, arguments, scope, number, value, error);
      }
    }
    *value = registrar.evaluateStatement(node, scope, error);
    if (!*error && (*value)->isNumber()) {
      *number = static_cast<const APMPNumberValue&>(**value).value();
      return true;
    }
    return false;
  }

  // A call node, as Numeric() evaluates it (as evaluateStatement() runs it).
  __attribute__((always_inline)) static bool NumericCall(const APMPCommandRegistrar& registrar,
                                                         const APMPStatementValue& statement,
                                                         const APMPScopeRef& scope, double* number,
                                                         APMPValueRef* value, APMPError* error) {
    if (!Enter(scope, error)) {
      *value = APMPUndefined();
      return false;
    }
    DepthGuard guard;
    CallInto(registrar, statement, scope, error, number, value);
    if (*error) return false;
    if (!*value) return true;  // The function returned a number.
    if ((*value)->isNumber()) {
      *number = static_cast<const APMPNumberValue&>(**value).value();
      return true;
    }
    return false;
  }

  // Numeric() of an operand, a call evaluated in the caller's frame.
  __attribute__((always_inline)) static bool NumericOperand(const APMPCommandRegistrar& registrar,
                                                            const APMPValueRef& node,
                                                            const APMPScopeRef& scope,
                                                            double* number, APMPValueRef* value,
                                                            APMPError* error) {
    if (node && node->isStatement() &&
        static_cast<const APMPStatementValue&>(*node).dispatch() == &registrar.functionDispatch_) {
      return NumericCall(registrar, static_cast<const APMPStatementValue&>(*node), scope, number,
                         value, error);
    }
    return Numeric(registrar, node, scope, number, value, error);
  }

  // An arithmetic or ordering node whose instruction and nesting check are done: its operands in
  // order, then their combination, as Numeric() gives it.
  __attribute__((always_inline)) static bool NumericBinary(const APMPCommandRegistrar& registrar,
                                                           const Dispatch& dispatch,
                                                           const APMPValueList& arguments,
                                                           const APMPScopeRef& scope,
                                                           double* number, APMPValueRef* value,
                                                           APMPError* error) {
    double x = 0;
    double y = 0;
    APMPValueRef a;
    APMPValueRef b;
    const bool xNumber = NumericOperand(registrar, arguments[0], scope, &x, &a, error);
    if (*error) {
      *value = APMPUndefined();
      return false;
    }
    const bool yNumber = NumericOperand(registrar, arguments[1], scope, &y, &b, error);
    if (*error) {
      *value = APMPUndefined();
      return false;
    }
    if (xNumber && yNumber && IsArithmetic(dispatch.fast)) {
      *number = Arithmetic(dispatch.fast, x, y);
      return true;
    }
    if (xNumber && yNumber) {
      bool truth = false;
      switch (dispatch.fast) {
        case Fast::kLessThan:
          truth = x < y;
          break;
        case Fast::kLessThanEquals:
          truth = x <= y;
          break;
        case Fast::kGreaterThan:
          truth = y < x;
          break;
        default:
          truth = y <= x;
          break;
      }
      *value = APMPBooleanValue::booleanValueWithBool(truth);
      return false;
    }
    if (xNumber && !a) a = APMPNumberValue::numberWithDouble(x);
    if (yNumber && !b) b = APMPNumberValue::numberWithDouble(y);
    const APMPValueList values{std::move(a), std::move(b)};
    *value = Checked(dispatch.handler(values, scope, error), error);
    if (!*error && (*value)->isNumber()) {
      *number = static_cast<const APMPNumberValue&>(**value).value();
      return true;
    }
    return false;
  }

  // Arithmetic and ordering on two numbers; other operands go to the handler.
  static APMPValueRef Binary(const APMPCommandRegistrar& registrar, const Dispatch& dispatch,
                             const APMPValueList& arguments, const APMPScopeRef& scope,
                             APMPError* error) {
    double number = 0;
    APMPValueRef value;
    if (NumericBinary(registrar, dispatch, arguments, scope, &number, &value, error)) {
      return value ? std::move(value) : APMPNumberValue::numberWithDouble(number);
    }
    return value;
  }

  static bool IsOrdering(Fast fast) {
    return fast == Fast::kLessThan || fast == Fast::kLessThanEquals || fast == Fast::kGreaterThan ||
           fast == Fast::kGreaterThanEquals;
  }

  // The boolean form of a condition node, as evaluating it and asking its result for it gives
  // (false with the error on failure). An ordering of two numbers is decided without making the
  // boolean value, counting what evaluating its node counts.
  __attribute__((always_inline)) static bool Truth(const APMPCommandRegistrar& registrar,
                                                   const APMPValueRef& node,
                                                   const APMPScopeRef& scope, APMPError* error) {
    // A compiled ordering decided here; everything else by SlowTruth().
    if (registrar.cachesDispatch_ && node && node->isStatement()) {
      const auto& statement = static_cast<const APMPStatementValue&>(*node);
      const APMPStatementPlan* kept = statement.plan();
      if (kept && kept != NumericPlan::none() && statement.dispatch() &&
          IsOrdering(static_cast<const Dispatch*>(statement.dispatch())->fast) &&
          statement.arguments().size() == 2) {
        const auto* plan = static_cast<const NumericPlan*>(kept);
        APMPScope* owner = scope->instructionCounterScope();
        double truth = 0;
        if (owner &&
            owner->instructionCount() <= APMPInstructionCountHardLimit - plan->instructions() &&
            evaluationDepth + plan->span() <= APMPMaximumEvaluationDepth &&
            plan->run(*scope, &truth)) {
          owner->setInstructionCount(owner->instructionCount() + plan->instructions());
          return truth != 0;
        }
      }
    }
    return SlowTruth(registrar, node, scope, error);
  }
  __attribute__((noinline)) static bool SlowTruth(const APMPCommandRegistrar& registrar,
                                                  const APMPValueRef& node,
                                                  const APMPScopeRef& scope, APMPError* error) {
    if (registrar.cachesDispatch_ && node && node->isStatement()) {
      const auto& statement = static_cast<const APMPStatementValue&>(*node);
      const Dispatch* dispatch = DispatchOf(registrar, statement);
      const APMPValueList& arguments = statement.arguments();
      if (IsOrdering(dispatch->fast) && arguments.size() == 2) {
        const NumericPlan* plan = nullptr;
        double truth = 0;
        if (RunPlan(registrar, statement, scope, &plan, &truth)) return truth != 0;
        if (!Enter(scope, error)) return false;
        DepthGuard guard;
        double x = 0;
        double y = 0;
        APMPValueRef a;
        APMPValueRef b;
        const bool xNumber = Numeric(registrar, arguments[0], scope, &x, &a, error);
        if (*error) return false;
        const bool yNumber = Numeric(registrar, arguments[1], scope, &y, &b, error);
        if (*error) return false;
        if (xNumber && yNumber) {
          switch (dispatch->fast) {
            case Fast::kLessThan:
              return x < y;
            case Fast::kLessThanEquals:
              return x <= y;
            case Fast::kGreaterThan:
              return y < x;
            default:
              return y <= x;
          }
        }
        if (xNumber && !a) a = APMPNumberValue::numberWithDouble(x);
        if (yNumber && !b) b = APMPNumberValue::numberWithDouble(y);
        const APMPValueList values{std::move(a), std::move(b)};
        const APMPValueRef result = Checked(dispatch->handler(values, scope, error), error);
        if (*error) return false;
        return result->booleanValueOrError(error);
      }
    }
    const OperandValue condition = Operand(registrar, node, scope, true, error);
    if (*error) return false;
    return condition.value()->booleanValueOrError(error);
  }

  // If whose chosen branch is a Quote: the quoted statements run in place of the array that the
  // Quote would make and the branch would run at once (its instruction, depth check and memory
  // are kept).
  static APMPValueRef If(const APMPCommandRegistrar& registrar, const APMPValueList& arguments,
                         const APMPScopeRef& scope, APMPError* error) {
    const bool truth = Truth(registrar, arguments[0], scope, error);
    if (*error) return APMPUndefined();
    const size_t chosen = truth ? 1 : 2;
    if (chosen >= arguments.size()) return APMPUndefined();
    const APMPValueRef& branch = arguments[chosen];
    if (const APMPValueList* quoted = QuotedStatements(registrar, branch)) {
      if (!CountInstruction(scope, error)) return APMPUndefined();
      if (evaluationDepth >= APMPMaximumEvaluationDepth) {
        APMPSetError(error, APMPErrorCodeResourceLimit);
        return APMPUndefined();
      }
      TransientCharge list(APMPArrayValue::chargedBytes(quoted->size(), quoted->size()));
      return APMPEvaluator::executeStatements(*quoted, scope, error);
    }
    APMPValueRef value = registrar.evaluateStatement(branch, scope, error);
    if (*error) return APMPUndefined();
    if (value->isArray()) {
      return APMPEvaluator::executeStatements(
          static_cast<const APMPArrayValue&>(*value).allElements(), scope, error);
    }
    return value;
  }

  // The arguments of a Quote node when they are all values an array keeps as they are (no hole),
  // else null.
  static const APMPValueList* QuotedStatements(const APMPCommandRegistrar& registrar,
                                               const APMPValueRef& node) {
    if (!node || !node->isStatement()) return nullptr;
    const auto& statement = static_cast<const APMPStatementValue&>(*node);
    if (statement.dispatch() != registrar.quoteDispatch_) return nullptr;
    for (const auto& argument : statement.arguments()) {
      if (!argument || argument->isHole()) return nullptr;
    }
    return &statement.arguments();
  }

  // How a statement list of a function body ended.
  enum class BodyEnd { kRanThrough, kReturned, kControl };

  // Runs a statement list of a function body as executeStatements() does, the body's own list
  // or one that a quoted If branch in it runs. *value gets the last result (undefined for an
  // empty list), the data of a Return (kReturned), or a break or continue value (kControl). A
  // Return and an If with a quoted branch are evaluated here, counting what evaluateStatement()
  // counts, so that a return makes no control value. On an error *value is undefined.
  // With `number` (a call's body whose caller wants a number), a Return of a number gives it
  // in *number and leaves *value null.
  static BodyEnd RunBodyList(const APMPCommandRegistrar& registrar, const APMPValueList& statements,
                             const APMPScopeRef& scope, APMPValueRef* value, APMPError* error,
                             bool takeReturned, double* number = nullptr) {
    // Every statement sets *value; an empty list gives undefined.
    if (statements.empty()) *value = APMPUndefined();
    for (const auto& statement : statements) {
      if (const APMPValueList* returned = ReturnArguments(registrar, statement)) {
        return Return(registrar, *returned, scope, value, error, takeReturned, number);
      }
      if (IsDirectIf(registrar, statement)) {
        const auto& node = static_cast<const APMPStatementValue&>(*statement);
        if (const GuardPlan* guard = GuardPlanOf(registrar, node)) {
          BodyEnd end;
          if (RunGuard(*guard, &statement == &statements.back(), scope, value, error, takeReturned,
                       number, registrar, &end)) {
            if (*error) return Failed(value);
            if (end != BodyEnd::kRanThrough) return end;
            continue;
          }
        }
        const APMPValueList& arguments = node.arguments();
        if (!Enter(scope, error)) return Failed(value);
        DepthGuard guard;
        const bool truth = Truth(registrar, arguments[0], scope, error);
        if (*error) return Failed(value);
        const size_t chosen = truth ? 1 : 2;
        if (chosen >= arguments.size()) {
          // Only the last statement's value is kept; any other is replaced by the next one's.
          if (&statement == &statements.back()) {
            *value = APMPUndefined();
          } else {
            Clear(value);
          }
          continue;
        }
        const APMPValueRef& branch = arguments[chosen];
        if (const APMPValueList* quoted = QuotedStatements(registrar, branch)) {
          if (!Enter(scope, error)) return Failed(value);
          TransientCharge list(APMPArrayValue::chargedBytes(quoted->size(), quoted->size()));
          // A branch that only returns ("if (...) return x;") is run here.
          if (quoted->size() == 1) {
            if (const APMPValueList* returned = ReturnArguments(registrar, quoted->front())) {
              return Return(registrar, *returned, scope, value, error, takeReturned, number);
            }
          }
          const BodyEnd end =
              RunBodyList(registrar, *quoted, scope, value, error, takeReturned, number);
          if (*error) return Failed(value);
          if (end != BodyEnd::kRanThrough) return end;
          continue;
        }
        APMPValueRef result = registrar.evaluateStatement(branch, scope, error);
        if (*error) return Failed(value);
        if (result->isArray()) {
          result = APMPEvaluator::executeStatements(
              static_cast<const APMPArrayValue&>(*result).allElements(), scope, error);
          if (*error) return Failed(value);
        }
        if (const BodyEnd end = Settle(std::move(result), value); end != BodyEnd::kRanThrough) {
          return end;
        }
        continue;
      }
      // Only the last statement's value is kept.
      const bool last = &statement == &statements.back();
      APMPValueRef result = last ? registrar.evaluateStatement(statement, scope, error)
                                 : registrar.evaluateStatementForEffect(statement, scope, error);
      if (*error) return Failed(value);
      if (!result) continue;
      if (const BodyEnd end = Settle(std::move(result), value); end != BodyEnd::kRanThrough) {
        return end;
      }
    }
    return BodyEnd::kRanThrough;
  }

  // A Return node of RunBodyList() with `returned` as its arguments (at most one), evaluated as
  // evaluateStatement() would, its value handed over as RunBodyList() says.
  __attribute__((always_inline)) static BodyEnd Return(const APMPCommandRegistrar& registrar,
                                                       const APMPValueList& returned,
                                                       const APMPScopeRef& scope,
                                                       APMPValueRef* value, APMPError* error,
                                                       bool takeReturned, double* number) {
    if (!Enter(scope, error)) return Failed(value);
    DepthGuard guard;
    if (returned.empty()) {
      *value = APMPUndefined();
      return BodyEnd::kReturned;
    }
    const APMPValueRef& operand = returned[0];
    if (number && !LiteralGetName(registrar, operand)) {
      // Evaluated as Numeric() evaluates it (what evaluateStatement() counts), the number
      // handed back as it is.
      Clear(value);
      if (Numeric(registrar, operand, scope, number, value, error)) {
        Clear(value);
        return BodyEnd::kReturned;
      }
      if (*error) return Failed(value);
      return BodyEnd::kReturned;
    }
    OperandValue data = Operand(registrar, operand, scope, true, error);
    if (*error) return Failed(value);
    if (data.borrowed) return ReturnRead(data.borrowed, scope, value, takeReturned, number);
    if (number && data.value()->isNumber()) {
      // A literal read of a number, for a caller that wants the number.
      *number = static_cast<const APMPNumberValue&>(*data.value()).value();
      Clear(value);
      return BodyEnd::kReturned;
    }
    *value = data.take();
    return BodyEnd::kReturned;
  }

  __attribute__((noinline)) static BodyEnd ReturnOutOfLine(const APMPCommandRegistrar& registrar,
                                                           const APMPValueList& returned,
                                                           const APMPScopeRef& scope,
                                                           APMPValueRef* value, APMPError* error,
                                                           bool takeReturned, double* number) {
    return Return(registrar, returned, scope, value, error, takeReturned, number);
  }

  // The end of Return() for a value read in place at `read`.
  __attribute__((always_inline)) static BodyEnd ReturnRead(const APMPValueRef* read,
                                                           const APMPScopeRef& scope,
                                                           APMPValueRef* value, bool takeReturned,
                                                           double* number) {
    if (number && (*read)->isNumber()) {
      // A number, for a caller that wants the number.
      *number = static_cast<const APMPNumberValue&>(**read).value();
      Clear(value);
      return BodyEnd::kReturned;
    }
    if (takeReturned && scope.use_count() == 1 && scope->holdsPlace(read)) {
      *value = std::move(*const_cast<APMPValueRef*>(read));
    } else {
      *value = *read;
    }
    return BodyEnd::kReturned;
  }

  // The GuardPlan of an If node of a body list, made on its first run; null when the If is not
  // such a guard.
  static const GuardPlan* GuardPlanOf(const APMPCommandRegistrar& registrar,
                                      const APMPStatementValue& node) {
    const APMPStatementPlan* plan = node.plan();
    if (!plan) plan = node.adoptPlan(CompileGuard(registrar, node));
    return plan == NumericPlan::none() ? nullptr : static_cast<const GuardPlan*>(plan);
  }
  static const APMPStatementPlan* CompileGuard(const APMPCommandRegistrar& registrar,
                                               const APMPStatementValue& node) {
    const APMPValueList& arguments = node.arguments();
    if (arguments.size() != 2 || !arguments[0] || !arguments[0]->isStatement() || !arguments[1] ||
        !arguments[1]->isStatement()) {
      return NumericPlan::none();
    }
    const auto& condition = static_cast<const APMPStatementValue&>(*arguments[0]);
    if (!IsOrdering(DispatchOf(registrar, condition)->fast) || condition.arguments().size() != 2) {
      return NumericPlan::none();
    }
    const NumericPlan* conditionPlan = PlanOf(registrar, condition);
    DispatchOf(registrar, static_cast<const APMPStatementValue&>(*arguments[1]));
    const APMPValueList* quoted = QuotedStatements(registrar, arguments[1]);
    if (!conditionPlan || !quoted || quoted->size() != 1 || !quoted->front()->isStatement()) {
      return NumericPlan::none();
    }
    DispatchOf(registrar, static_cast<const APMPStatementValue&>(*quoted->front()));
    const APMPValueList* returned = ReturnArguments(registrar, quoted->front());
    if (!returned || returned->size() != 1 || !(*returned)[0] || !(*returned)[0]->isStatement()) {
      return NumericPlan::none();
    }
    const auto& read = static_cast<const APMPStatementValue&>(*(*returned)[0]);
    DispatchOf(registrar, read);
    if (!LiteralGetName(registrar, (*returned)[0])) return NumericPlan::none();
    return new GuardPlan(conditionPlan, returned, &read, NameCacheOf(read));
  }

  // Runs a guard (an If node with a GuardPlan) of a body list when no limit is near and its
  // condition's reads give numbers, counting what the general path counts: the If and its
  // condition, then, when the condition holds, the Quote, the Return and its read. False, with
  // nothing counted, otherwise. True with *end set: kRanThrough when the condition does not hold
  // (*value as the general path leaves it), else as Return() ends.
  __attribute__((always_inline)) static bool RunGuard(const GuardPlan& guard, bool last,
                                                      const APMPScopeRef& scope,
                                                      APMPValueRef* value, APMPError* error,
                                                      bool takeReturned, double* number,
                                                      const APMPCommandRegistrar& registrar,
                                                      BodyEnd* end) {
    const NumericPlan& condition = guard.condition();
    APMPScope* owner = scope->instructionCounterScope();
    double truth = 0;
    if (!owner ||
        owner->instructionCount() > APMPInstructionCountHardLimit - 5 - condition.instructions() ||
        evaluationDepth + 1 + condition.span() > APMPMaximumEvaluationDepth ||
        evaluationDepth + 3 > APMPMaximumEvaluationDepth || !condition.run(*scope, &truth)) {
      return false;
    }
    if (truth == 0) {
      owner->setInstructionCount(owner->instructionCount() + 1 + condition.instructions());
      // Only the last statement's value is kept; any other is replaced by the next one's.
      if (last) {
        *value = APMPUndefined();
      } else {
        Clear(value);
      }
      *end = BodyEnd::kRanThrough;
      return true;
    }
    // The If, its condition and the Quote; then the list's memory, which can end the budget.
    owner->setInstructionCount(owner->instructionCount() + 2 + condition.instructions());
    DepthGuard depth;
    TransientCharge list(APMPArrayValue::chargedBytes(1, 1));
    if (owner->instructionCount() > APMPInstructionCountHardLimit - 3) {
      *end =
          ReturnOutOfLine(registrar, guard.returned(), scope, value, error, takeReturned, number);
      return true;
    }
    // The Return and its read.
    owner->setInstructionCount(owner->instructionCount() + 3);
    const APMPValueRef* read = scope->find(guard.name(), guard.cache());
    if (!read && APMPScope::SearchStopped()) {
      APMPSetError(error, APMPErrorCodeInstructionLimit);
      *end = Failed(value);
      return true;
    }
    *end = ReturnRead(read ? read : &APMPUndefined(), scope, value, takeReturned, number);
    return true;
  }

  // An If node that RunBodyList() evaluates itself (one to three arguments).
  static bool IsDirectIf(const APMPCommandRegistrar& registrar, const APMPValueRef& node) {
    if (!registrar.ifDispatch_ || !node || !node->isStatement()) return false;
    const auto& statement = static_cast<const APMPStatementValue&>(*node);
    const size_t count = statement.arguments().size();
    return statement.dispatch() == registrar.ifDispatch_ && count >= 1 && count <= 3;
  }

  // The count and the nesting check of one statement evaluation. False with the error.
  __attribute__((always_inline)) static bool Enter(const APMPScopeRef& scope, APMPError* error) {
    if (!CountInstruction(scope, error)) return false;
    if (evaluationDepth >= APMPMaximumEvaluationDepth) {
      return APMPSetError(error, APMPErrorCodeResourceLimit);
    }
    return true;
  }

  static BodyEnd Failed(APMPValueRef* value) {
    *value = APMPUndefined();
    return BodyEnd::kRanThrough;
  }

  // A statement's result in a body list: a control value ends the list.
  static BodyEnd Settle(APMPValueRef result, APMPValueRef* value) {
    if (result->isControl()) {
      const auto& control = static_cast<const APMPControlValue&>(*result);
      if (control.isReturn()) {
        *value = control.data();
        return BodyEnd::kReturned;
      }
      *value = std::move(result);
      return BodyEnd::kControl;
    }
    *value = std::move(result);
    return BodyEnd::kRanThrough;
  }

  // A handler's result as evaluateStatement() gives it: undefined after an error or for none.
  static APMPValueRef Checked(APMPValueRef result, APMPError* error) {
    if (*error || !result) return APMPUndefined();
    return result;
  }

  // The arguments of a Return node with at most one argument, else null.
  static const APMPValueList* ReturnArguments(const APMPCommandRegistrar& registrar,
                                              const APMPValueRef& node) {
    if (!registrar.returnDispatch_ || !node || !node->isStatement()) return nullptr;
    const auto& statement = static_cast<const APMPStatementValue&>(*node);
    if (statement.dispatch() != registrar.returnDispatch_ || statement.arguments().size() > 1) {
      return nullptr;
    }
    return &statement.arguments();
  }

  // A call of a script function: the arguments are evaluated into place, without a list.
  // With `number`, a number that the function returns is given there and the result is null.
  static APMPValueRef Call(const APMPCommandRegistrar& registrar,
                           const APMPStatementValue& statement, const APMPScopeRef& scope,
                           APMPError* error, double* number = nullptr) {
    APMPValueRef result;
    CallInto(registrar, statement, scope, error, number, &result);
    return result;
  }

  // Call() with its result given in *result, which is null before (and stays null when the
  // function gives its number in *number): a caller that wants a number makes and drops no
  // reference for it.
  static void CallInto(const APMPCommandRegistrar& registrar, const APMPStatementValue& statement,
                       const APMPScopeRef& scope, APMPError* error, double* number,
                       APMPValueRef* result) {
    const APMPValueRef* found = scope->find(statement.functionName(), NameCacheOf(statement));
    if (!found || !(*found)->isFunction()) {
      if (!found && APMPScope::SearchStopped()) APMPSetError(error, APMPErrorCodeInstructionLimit);
      *result = APMPUndefined();
      return;
    }
    // Held for the whole call: evaluating the arguments may reassign the name.
    APMPRef<APMPFunctionValue> function = std::static_pointer_cast<APMPFunctionValue>(*found);
    const APMPValueList& arguments = statement.arguments();
    if (arguments.size() != 1 || !function->isScriptFunction()) {
      *result = CallWithArguments(registrar, function, arguments, scope, error, number);
      return;
    }
    // The common call of one argument: nothing evaluated after it. The call takes the evaluated
    // argument: a value just made is moved, one read in place copied.
    OperandValue value = Operand(registrar, arguments[0], scope, true, error);
    if (*error) {
      *result = APMPUndefined();
      return;
    }
    APMPValueRef taken = value.take();
    RunCall(registrar, *function, &taken, 1, number, error, result);
  }

  // Call() of a function with other than one argument, or of a native function.
  __attribute__((noinline)) static APMPValueRef CallWithArguments(
      const APMPCommandRegistrar& registrar, const APMPRef<APMPFunctionValue>& function,
      const APMPValueList& arguments, const APMPScopeRef& scope, APMPError* error, double* number) {
    if (!function->isScriptFunction() || arguments.size() > kInlineArguments) {
      return Checked(function->invokeWithArguments(arguments, scope, error), error);
    }
    // The call takes each evaluated argument: a value just made is moved, one read in place
    // (when nothing evaluated after it can change it) copied.
    APMPValueRef values[kInlineArguments];
    for (size_t i = 0; i < arguments.size(); ++i) {
      bool pure = true;
      for (size_t j = i + 1; j < arguments.size() && pure; ++j) {
        pure = IsPure(registrar, arguments[j]);
      }
      OperandValue value = Operand(registrar, arguments[i], scope, pure, error);
      if (*error) return APMPUndefined();
      values[i] = value.take();
    }
    APMPValueRef result;
    RunCall(registrar, *function, values, arguments.size(), number, error, &result);
    return result;
  }

  // A call of a script function that the caller holds, with `count` evaluated arguments at
  // `taken`: what callTakingArguments() does, the body run here, its result given in *result
  // (null before); with `number`, a number that the function returns is given there and *result
  // stays null.
  __attribute__((always_inline)) static void RunCall(const APMPCommandRegistrar& registrar,
                                                     APMPFunctionValue& function,
                                                     APMPValueRef* taken, size_t count,
                                                     double* number, APMPError* error,
                                                     APMPValueRef* result) {
    APMPScopeRef callScope = function.beginCall(taken, count, error);
    if (!callScope) {
      *result = APMPUndefined();
      return;
    }
    RunBodyList(registrar, function.statements(), callScope, result, error, true, number);
    function.endCall(std::move(callScope));
    if (*error) *result = APMPUndefined();
  }

 private:
  static constexpr size_t kInlineArguments = 4;
  static_assert(kInlineArguments <= APMPFunctionValue::kMaximumTakenArguments);
};

APMPValueRef APMPFunctionEvaluator::evaluateCommand(const std::u16string& command,
                                                    const APMPValueList& arguments,
                                                    const APMPScopeRef& scope,
                                                    APMPError* error) const {
  const APMPValueRef* found = scope->find(command);
  if (!found && APMPScope::SearchStopped()) {
    APMPSetError(error, APMPErrorCodeInstructionLimit);
    return APMPUndefined();
  }
  auto function = found ? APMPCast<APMPFunctionValue>(*found) : nullptr;
  if (!function) return APMPUndefined();
  return function->invokeWithArguments(arguments, scope, error);
}

const APMPCommandRegistrar& APMPCommandRegistrar::sharedInstance() {
  static const APMPCommandRegistrar* instance = [] {
    auto* registrar = new APMPCommandRegistrar();
    registrar->registerEvaluator(std::make_shared<APMPBitwiseCommandEvaluator>());
    registrar->registerEvaluator(std::make_shared<APMPComparisonCommandEvaluator>());
    registrar->registerEvaluator(std::make_shared<APMPControlCommandEvaluator>());
    registrar->registerEvaluator(std::make_shared<APMPLogicalCommandEvaluator>());
    registrar->registerEvaluator(std::make_shared<APMPLoopCommandEvaluator>());
    registrar->registerEvaluator(std::make_shared<APMPMathCommandEvaluator>());
    registrar->registerEvaluator(std::make_shared<APMPVariableCommandEvaluator>());
    // Resolve every code now, so that statements can keep a pointer to their entry.
    for (const auto& command : registrar->allCommands()) {
      registrar->dispatches_.emplace(command, registrar->resolve(command));
    }
    const std::pair<std::u16string_view, Fast> fast[] = {
        {APMPCommandGet, Fast::kGet},
        {APMPCommandAssign, Fast::kAssign},
        {APMPCommandAdd, Fast::kAdd},
        {APMPCommandSubtract, Fast::kSubtract},
        {APMPCommandMultiply, Fast::kMultiply},
        {APMPCommandDivide, Fast::kDivide},
        {APMPCommandModulus, Fast::kModulus},
        {APMPCommandLessThan, Fast::kLessThan},
        {APMPCommandLessThanEquals, Fast::kLessThanEquals},
        {APMPCommandGreaterThan, Fast::kGreaterThan},
        {APMPCommandGreaterThanEquals, Fast::kGreaterThanEquals},
        {APMPCommandIf, Fast::kIf},
    };
    for (const auto& [code, op] : fast) {
      auto it = registrar->dispatches_.find(std::u16string(code));
      if (it != registrar->dispatches_.end() && it->second.handler) it->second.fast = op;
    }
    registrar->getDispatch_ = &registrar->dispatches_.at(std::u16string(APMPCommandGet));
    registrar->quoteDispatch_ = &registrar->dispatches_.at(std::u16string(APMPCommandQuote));
    registrar->returnDispatch_ = &registrar->dispatches_.at(std::u16string(APMPCommandReturn));
    registrar->ifDispatch_ = &registrar->dispatches_.at(std::u16string(APMPCommandIf));
    registrar->functionDispatch_.evaluator = &registrar->functionEvaluator_;
    registrar->cachesDispatch_ = true;
    return registrar;
  }();
  return *instance;
}

APMPCommandRegistrar::APMPCommandRegistrar() = default;

void APMPCommandRegistrar::registerEvaluator(
    const std::shared_ptr<const APMPCommandEvaluator>& evaluator) {
  if (!evaluator) return;
  for (const auto& command : evaluator->allSupportedCommands()) {
    commandEvaluators_[command] = evaluator;
  }
}

APMPValueRef APMPCommandRegistrar::evaluateStatementForEffect(const APMPValueRef& statement,
                                                              const APMPScopeRef& scope,
                                                              APMPError* error) const {
  return Runner::Effect(*this, statement, scope, error);
}

bool APMPCommandRegistrar::runIteration(const APMPValueList& body, const APMPScopeRef& scope,
                                        APMPValueRef* result, APMPError* error) const {
  return Runner::Iteration(*this, body, scope, result, error);
}

APMPValueRef APMPCommandRegistrar::runWhileIterations(const APMPValueRef& condition,
                                                      const APMPValueRef& update,
                                                      const APMPValueList& body,
                                                      const APMPScopeRef& scope,
                                                      APMPError* error) const {
  // The condition, the body and the update are evaluated here rather than through the public
  // entries, so that the common forms of each (an ordering, a call, an assignment of arithmetic)
  // run without a call of their own.
  APMPValueRef result = APMPUndefined();
  while (true) {
    if (!Runner::Truth(*this, condition, scope, error) || *error) return APMPUndefined();
    if (!body.empty() && !Runner::Iteration(*this, body, scope, &result, error)) return result;
    Runner::Effect(*this, update, scope, error);
    if (*error) return APMPUndefined();
  }
}

APMPValueRef APMPCommandRegistrar::evaluateStatement(const APMPValueRef& statement,
                                                     const APMPScopeRef& scope,
                                                     APMPError* error) const {
  if (!CountInstruction(scope, error)) return APMPUndefined();
  if (!statement || !statement->isStatement()) return statement ? statement : APMPUndefined();
  // The caller's reference keeps the statement alive for the whole evaluation.
  const auto* node = static_cast<const APMPStatementValue*>(statement.get());
  if (evaluationDepth >= APMPMaximumEvaluationDepth) {
    APMPSetError(error, APMPErrorCodeResourceLimit);
    return APMPUndefined();
  }
  DepthGuard guard;
  APMPValueRef result;
  if (cachesDispatch_) {
    auto dispatch = static_cast<const Dispatch*>(node->dispatch());
    if (!dispatch) {
      auto it = dispatches_.find(node->functionName());
      dispatch = it == dispatches_.end() ? &functionDispatch_ : &it->second;
      node->setDispatch(dispatch);
    }
    // The direct paths give undefined after an error and never null, and return at once, so
    // that their result is made in the caller's frame.
    const APMPValueList& arguments = node->arguments();
    switch (dispatch->fast) {
      case Fast::kNone:
        if (dispatch == &functionDispatch_) return Runner::Call(*this, *node, scope, error);
        break;
      case Fast::kGet:
        if (arguments.size() == 1) return Runner::Get(*this, *node, scope, error);
        break;
      case Fast::kAssign:
        if (arguments.size() == 2) return Runner::Assign<true>(*this, *node, scope, error);
        break;
      case Fast::kIf:
        if (!arguments.empty() && arguments.size() <= 3) {
          return Runner::If(*this, arguments, scope, error);
        }
        break;
      default:
        if (arguments.size() == 2) return Runner::Binary(*this, *dispatch, arguments, scope, error);
        break;
    }
    if (dispatch->handler) {
      result = APMPTableCommandEvaluator::Run(dispatch->mode, dispatch->handler, arguments, scope,
                                              error);
    } else {
      result = dispatch->evaluator->evaluateCommand(node->functionName(), arguments, scope, error);
    }
  } else {
    const APMPCommandEvaluator* evaluator = evaluatorForCommand(node->functionName());
    if (!evaluator) evaluator = &functionEvaluator_;
    result = evaluator->evaluateCommand(node->functionName(), node->arguments(), scope, error);
  }
  if (*error || !result) return APMPUndefined();
  return result;
}

APMPValueRef APMPCommandRegistrar::executeFunctionBody(const APMPValueList& statements,
                                                       const APMPScopeRef& scope,
                                                       APMPError* error) const {
  APMPValueRef value;
  Runner::RunBodyList(*this, statements, scope, &value, error, false);
  if (*error) return APMPUndefined();
  return value;
}

APMPValueRef APMPCommandRegistrar::executeCallBody(const APMPValueList& statements,
                                                   const APMPScopeRef& scope,
                                                   APMPError* error) const {
  APMPValueRef value;
  Runner::RunBodyList(*this, statements, scope, &value, error, true);
  if (*error) return APMPUndefined();
  return value;
}

bool APMPCommandRegistrar::evaluateCondition(const APMPValueRef& node, const APMPScopeRef& scope,
                                             APMPError* error) const {
  return Runner::Truth(*this, node, scope, error);
}

APMPCommandRegistrar::Dispatch APMPCommandRegistrar::resolve(const std::u16string& command) const {
  Dispatch dispatch;
  dispatch.evaluator = evaluatorForCommand(command);
  if (auto table = dynamic_cast<const APMPTableCommandEvaluator*>(dispatch.evaluator)) {
    dispatch.handler = table->handlerForCommand(command);
    dispatch.mode = table->argumentMode();
  }
  return dispatch;
}

const APMPCommandEvaluator* APMPCommandRegistrar::evaluatorForCommand(
    const std::u16string& command) const {
  auto it = commandEvaluators_.find(command);
  return it == commandEvaluators_.end() ? nullptr : it->second.get();
}

std::vector<std::u16string> APMPCommandRegistrar::allCommands() const {
  std::vector<std::u16string> commands;
  for (const auto& entry : commandEvaluators_) commands.push_back(entry.first);
  return commands;
}
