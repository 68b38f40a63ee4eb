/*
 * Implements the handler with one lock-guarded block of state and a semaphore. Listen starts the
 * SDK transaction with closures that keep the handler alive. Each SDK attempt runs runAttempt,
 * which numbers itself, queues its start event and sleeps on the semaphore;
 * receiveTransactionResponse and cancel wake it by storing an answer or the cancel flag and then
 * signalling. Every event is sent from a main-queue job that reads the sink under the lock when it
 * runs. finish builds the last event once and stores it in ending_, so that a later listen can
 * replay it.
 */
#include "plugins/cloud_virelda/transaction_stream_handler.h"

#include <algorithm>
#include <utility>

#include "platform/dispatch/annotated_mutex.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/flutter/codec.h"
#include "plugins/cloud_virelda/virelda_pigeon_parser.h"
#include "plugins/cloud_virelda/virelda_utils.h"
#include "plugins/zudiroru_core/zudiroru_plugin.h"

namespace {

// {"error": {"code", "message"}} of an SDK error, by the error table.
fnd::Value ErrorEvent(const fnd::Error& error) {
  auto [code, message] = FLTZudiroruVireldaUtils::ErrorCodeAndMessageFromNSError(&error);
  return fnd::Value(
      fnd::Dictionary{{"error", fnd::Dictionary{{"code", code}, {"message", message}}}});
}

}  // namespace

// Only stores its arguments; nothing runs until the first listen, and timeout is in milliseconds,
// read by each attempt.
FLTTransactionStreamHandler::FLTTransactionStreamHandler(std::string transactionId,
                                                         std::shared_ptr<DEVVirelda> virelda,
                                                         int64_t timeout, int64_t maxAttempts,
                                                         Started started, Ended ended)
    : transactionId_(std::move(transactionId)),
      virelda_(std::move(virelda)),
      timeout_(timeout),
      maxAttempts_(maxAttempts),
      started_(std::move(started)),
      ended_(std::move(ended)) {}

std::shared_ptr<flutter::FlutterError> FLTTransactionStreamHandler::onListenWithArguments(
    const fnd::Value&, flutter::FlutterEventSink events) {
  std::optional<fnd::Value> ended;
  bool start = false;
  {
    dispatch::MutexLock lock(mu_);
    // Every listen is counted, so the time-out job can record which listen it reached and finish
    // can tell whether the current listener already heard it.
    ++listens_;
    sink_ = events;
    // Only the first listen starts the transaction; later ones only swap the sink, and if the
    // ending job has already run they copy the last event to replay it.
    if (!listened_) {
      listened_ = true;
      start = true;
    } else if (endingSent_) {
      // Started before and over: this listener hears how it ended, now.
      ended = ending_;
    }
  }
  // A listen with no sink gets no replay.
  if (ended && events) {
    // After the reply to the listen, as every event.
    dispatch::Queue::main()->async([events, ending = *ended] {
      events(ending);
      events(flutter::FlutterEndOfEventStream());
    });
  }
  // A transaction runs once; a later listener gets the events still to come.
  if (!start) return nullptr;
  // The SDK gets only the attempt limit; the time-out is applied per attempt inside runAttempt.
  auto options = std::make_shared<DEVTransactionOptions>();
  options->setMaxAttempts(maxAttempts_);
  // Both closures hold the handler strongly, so it stays valid for every attempt and for the
  // completion, even after the listener goes.
  std::shared_ptr<FLTTransactionStreamHandler> self = shared_from_this();
  virelda_->runTransactionWithOptions(
      options,
      [self](std::shared_ptr<DEVTransaction> transaction, std::optional<fnd::Error>* error) {
        return self->runAttempt(transaction, error);
      },
      [self](const fnd::Value&, const std::optional<fnd::Error>& error) { self->finish(error); });
  return nullptr;
}

std::shared_ptr<flutter::FlutterError> FLTTransactionStreamHandler::onCancelWithArguments(
    const fnd::Value&) {
  {
    dispatch::MutexLock lock(mu_);
    // The flag is set under the lock before the signal, so the woken attempt sees it on its next
    // check; clearing the sink makes queued jobs drop their events until a new listen.
    cancelled_ = true;
    sink_ = nullptr;
  }
  semaphore_.signal();
  return nullptr;
}

bool FLTTransactionStreamHandler::receiveTransactionResponse(PigeonTransactionResult resultType,
                                                             std::optional<Commands> commands) {
  {
    dispatch::MutexLock lock(mu_);
    // Only the attempt Dart last heard of, while it waits and has no answer yet.
    if (cancelled_ || waiting_ == 0 || waiting_ != announced_ || answer_) return false;
    // The answer is tagged with the waiting attempt's number, and a missing command list becomes
    // empty. Example: attempt 2 waits and its start job has run (announced_ 2), so the answer is
    // taken; if that job is still queued (announced_ 1), it is refused.
    answer_ = Answer{waiting_, resultType, commands.value_or(Commands{})};
  }
  // Signalled outside the lock; the waiter retakes the lock and checks the generation itself.
  semaphore_.signal();
  return true;
}

void FLTTransactionStreamHandler::finish(const std::optional<fnd::Error>& error) {
  fnd::Value ending;
  {
    dispatch::MutexLock lock(mu_);
    // After a time-out, the time-out event is the last one.
    if (timedOut_) {
      ending = ErrorEvent(fnd::Error(DEVVireldaErrorDomain, DEVVireldaErrorCodeDeadlineExceeded));
    } else if (error) {
      ending = ErrorEvent(*error);
    } else {
      ending = fnd::Value(fnd::Dictionary{{"complete", true}});
    }
    // Stored before the job is queued, so a listen that finds endingSent_ set always has an event
    // to replay.
    ending_ = ending;
  }
  std::shared_ptr<FLTTransactionStreamHandler> self = shared_from_this();
  // The job runs after every event queued before it. Because endingSent_ is set here rather than
  // earlier, a listen before this job gets the end through sink_ and a listen after it gets the
  // replay, never both.
  dispatch::Queue::main()->async([self, ending] {
    flutter::FlutterEventSink sink;
    bool heardTimeOut;
    {
      dispatch::MutexLock lock(self->mu_);
      self->endingSent_ = true;
      sink = self->sink_;
      // The ending is skipped only when the current listen got the time-out. Example: sent at
      // listens_ 1 with no new listen, it is skipped; after a re-listen listens_ is 2, so the new
      // listener gets it here.
      heardTimeOut = self->timedOut_ && self->timeOutSentTo_ == self->listens_;
    }
    if (!sink) return;
    if (!heardTimeOut) sink(ending);
    sink(flutter::FlutterEndOfEventStream());
  });
  // ended_ runs at once on the completion's thread, possibly before the queued job has sent
  // anything.
  if (ended_) ended_();
}

fnd::Value FLTTransactionStreamHandler::runAttempt(
    const std::shared_ptr<DEVTransaction>& transaction, std::optional<fnd::Error>* error) {
  uint64_t generation;
  {
    dispatch::MutexLock lock(mu_);
    // Each SDK attempt takes the next number from 1; clearing answer_ drops any leftover answer of
    // an earlier attempt.
    generation = ++generation_;
    answer_.reset();
    // A cancel that comes before this attempt registers fails the attempt at once, and no start
    // event is sent.
    if (cancelled_) {
      *error = DEVVireldaError(DEVVireldaErrorCodeCancelled, "The transaction was cancelled.");
      return fnd::Value();
    }
    waiting_ = generation;
  }
  if (started_) started_(transaction);

  // The time runs from before Dart hears of the attempt.
  auto clock = dispatch::Clock::current();
  // Uptime is in seconds, so timeout_ is converted from milliseconds: 5000 gives a deadline 5.0 s
  // from now.
  const double deadline = clock->uptime() + static_cast<double>(timeout_) / 1000.0;
  std::string appName = FLTZudiroruPlugin::zudiroruAppNameFromIosName(
      virelda_->app() ? virelda_->app()->name() : std::string());
  // A weak pointer, so the start job does nothing once the handler is gone.
  std::weak_ptr<FLTTransactionStreamHandler> weak = shared_from_this();
  dispatch::Queue::main()->async([weak, generation, appName] {
    auto self = weak.lock();
    if (!self) return;
    flutter::FlutterEventSink sink;
    {
      dispatch::MutexLock lock(self->mu_);
      // max keeps announced_ from going back.
      self->announced_ = std::max(self->announced_, generation);
      sink = self->sink_;
    }
    if (sink) sink(fnd::Value(fnd::Dictionary{{"appName", appName}}));
  });

  // Wait for this attempt's answer, a cancel or the time-out. Whatever ends the wait also ends
  // the attempt's taking of answers, under the same lock.
  std::optional<Answer> answer;
  bool cancelled = false;
  bool timedOut = false;
  // The loop re-checks after every wake, since a signal can come from a cancel or be left over
  // from an earlier hand-over.
  for (;;) {
    {
      dispatch::MutexLock lock(mu_);
      if (cancelled_) {
        cancelled = true;
      } else if (answer_ && answer_->generation == generation) {
        answer = std::move(answer_);
        answer_.reset();
      }
      // After a time-out, one last look: an answer may have come as the time ran out.
      if (cancelled || answer || timedOut) {
        // Clearing waiting_ in the same critical section that ends the wait makes
        // receiveTransactionResponse refuse every later answer for this attempt.
        waiting_ = 0;
        break;
      }
    }
    if (semaphore_.waitUntil(deadline) == dispatch::WaitResult::kTimedOut) {
      timedOut = true;
    }
  }

  if (cancelled) {
    *error = DEVVireldaError(DEVVireldaErrorCodeCancelled, "The transaction was cancelled.");
    return fnd::Value();
  }
  if (!answer) {
    fnd::Error deadlineExceeded(DEVVireldaErrorDomain, DEVVireldaErrorCodeDeadlineExceeded);
    // Nothing of this attempt is committed, and no later attempt runs. The time-out event is the
    // transaction's last event: the completion adds only the end of the stream (and repeats it
    // for a listener that came after it was sent).
    {
      dispatch::MutexLock lock(mu_);
      // Set before the SDK gets the error, so finish picks the time-out event over the error the
      // SDK reports.
      timedOut_ = true;
    }
    std::weak_ptr<FLTTransactionStreamHandler> weakSelf = shared_from_this();
    fnd::Value event = ErrorEvent(deadlineExceeded);
    dispatch::Queue::main()->async([weakSelf, event] {
      auto self = weakSelf.lock();
      if (!self) return;
      flutter::FlutterEventSink sink;
      {
        dispatch::MutexLock lock(self->mu_);
        sink = self->sink_;
        // Records which listen received the time-out, for finish's check.
        if (sink) self->timeOutSentTo_ = self->listens_;
      }
      if (sink) sink(event);
    });
    *error = deadlineExceeded;
    return fnd::Value();
  }
  // A failure answer writes nothing; otherwise the commands go onto this attempt's transaction,
  // and a bad command leaves *error set. The update function returns null in every case.
  if (answer->resultType != PigeonTransactionResultFailure &&
      !applyCommands(answer->commands, *transaction, error)) {
    return fnd::Value();
  }
  return fnd::Value();
}

bool FLTTransactionStreamHandler::applyCommands(const Commands& commands,
                                                DEVTransaction& transaction,
                                                std::optional<fnd::Error>* error) const {
  for (const auto& command : commands) {
    // Null entries and types other than update, set and delete are skipped without error.
    if (!command) continue;
    if (command->type != PigeonTransactionTypeUpdate && command->type != PigeonTransactionTypeSet &&
        command->type != PigeonTransactionTypeDeleteType) {
      continue;
    }
    // The error is set in advance, so a command without a path reports it; documentWithPath can
    // replace it with its own.
    fnd::Error sdkError = DEVVireldaError(DEVVireldaErrorCodeInvalidArgument,
                                          "A transaction write has no document path.");
    auto reference =
        command->path ? virelda_->documentWithPath(*command->path, &sdkError) : nullptr;
    if (!reference) {
      *error = sdkError;
      return false;
    }
    // Missing data becomes an empty map.
    const fnd::Dictionary data = command->data.value_or(fnd::Dictionary{});
    const auto& option = command->option;
    switch (command->type) {
      case PigeonTransactionTypeUpdate:
        transaction.updateData(data, reference);
        break;
      case PigeonTransactionTypeSet:
        // merge true wins over mergeFields; with neither, the plain set is used.
        if (option && option->merge.value_or(false)) {
          transaction.setData(data, reference, true);
        } else if (option && option->mergeFields) {
          transaction.setData(data, reference,
                              VireldaPigeonParser::parseFieldPath(*option->mergeFields));
        } else {
          transaction.setData(data, reference);
        }
        break;
      case PigeonTransactionTypeDeleteType:
        transaction.deleteDocument(reference);
        break;
    }
  }
  return true;
}
