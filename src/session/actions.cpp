/*
 * Carries out the session's start and end actions, with results written to the session log. A
 * start first asks whether a connection is available: if so, it launches the program and starts
 * the keep-alive pings; if not, it dials first and does the same once the dial answers or its
 * deadline passes. The end saves the settings and ends the ping session, then either asks for a
 * shutdown or hangs up the connection it recorded, retrying failed hang-ups. Dial and retry
 * deadlines use the elapsed-time reading; nextDeadline tells the owner when to call look, and
 * every callback checks alive_ so nothing runs once this object is gone.
 */
#include "session/actions.h"

#include <chrono>
#include <exception>
#include <utility>

#include "session/logtexts.h"

namespace kemto {
namespace {

// notFound carries no detail, the next two outcomes append the launcher's reason in brackets, and
// started or failed fall through to the bare reason or a stock text when it is empty.
std::string launchFailure(const Launcher::Launched& launched) {
  const std::string why = launched.reason.empty() ? "" : " (" + launched.reason + ")";
  switch (launched.outcome) {
    case Launcher::Launched::Outcome::notFound:
      return logtext::notFound();
    case Launcher::Launched::Outcome::notExecutable:
      return logtext::notExecutable() + why;
    case Launcher::Launched::Outcome::noHandler:
      return logtext::noHandler() + why;
    case Launcher::Launched::Outcome::started:
    case Launcher::Launched::Outcome::failed:
      break;
  }
  return launched.reason.empty() ? logtext::unknownReason() : launched.reason;
}

}  // namespace

SessionActions::SessionActions(Services& services, Window& window, std::shared_ptr<PingState> ping,
                               std::shared_ptr<SessionLog> log)
    : services_(services), window_(window), ping_(std::move(ping)), log_(std::move(log)) {}

// settings is captured by reference and later held as a pointer in the pending dial, so it has to
// outlive the whole start.
void SessionActions::sessionStart(const SessionSettings& settings, std::function<void()> finished) {
  const std::weak_ptr<int> alive = alive_;
  services_.connection.checkAvailable(
      [this, alive, &settings, finished](const Connection::Availability& availability) {
        if (alive.expired()) return;
        // An empty notChecked list means every route was checked; otherwise the log text names the
        // routes that were not.
        const bool checked = availability.notChecked.empty();
        if (availability.available) {
          // Told after the launch: at the start time nothing comes before the program.
          launchAndKeepAlive(settings, finished,
                             checked ? logtext::alreadyOnLine()
                                     : logtext::notCheckedRouteFound(availability.notChecked));
          return;
        }
        dial(settings, finished,
             checked ? logtext::dialling(settings.edialupname)
                     : logtext::notCheckedDialling(availability.notChecked, settings.edialupname));
      });
}

void SessionActions::dial(const SessionSettings& settings, std::function<void()> finished,
                          const std::string& told) {
  auto pending = std::make_shared<PendingDial>();
  pending->name = settings.edialupname;
  pending->settings = &settings;
  // Counted on elapsedMs, the same reading look compares it with.
  pending->deadlineMs =
      services_.clock->read().elapsedMs +
      std::chrono::duration_cast<std::chrono::milliseconds>(Connection::kDialBound).count();
  pending->finished = std::move(finished);
  dial_ = pending;
  log_->write(told);
  window_.deadlinesChanged();
  const std::weak_ptr<int> alive = alive_;
  services_.connection.dial(pending->name,
                            [this, alive, pending](const Connection::Dialled& dialled) {
                              if (!alive.expired()) dialAnswered(pending, dialled);
                            });
}

void SessionActions::dialAnswered(const std::shared_ptr<PendingDial>& pending,
                                  const Connection::Dialled& dialled) {
  // finished is emptied when look times the dial out, so a later answer is only logged, though a
  // connection that does come up is still recorded.
  const bool waitedFor = static_cast<bool>(pending->finished);
  if (dialled.up) {
    // Whenever it came, the line is kemto's to hang up at the end.
    connectionId = dialled.connectionId;
    log_->write(waitedFor ? logtext::dialled(pending->name) : logtext::dialledLate(pending->name));
  } else {
    log_->write(waitedFor ? logtext::dialFailed(pending->name, dialled.reason)
                          : logtext::dialFailedLate(pending->name, dialled.reason));
  }
  if (!waitedFor) return;
  // Only this dial is cleared; dial_ may already hold a newer one.
  if (dial_ == pending) dial_.reset();
  if (!dialled.up) window_.dialFailed();
  // Emptying finished makes sure the start is reported finished only once.
  launchAndKeepAlive(*pending->settings, std::exchange(pending->finished, nullptr));
}

// finished runs even when the launch failed or the keep-alive could not start, because neither
// step lets a std::exception out.
void SessionActions::launchAndKeepAlive(const SessionSettings& settings,
                                        std::function<void()> finished,
                                        const std::string& toldBefore) {
  launchProgram(settings, toldBefore);
  startKeepAlive();
  finished();
}

void SessionActions::launchProgram(const SessionSettings& settings,
                                   const std::string& toldBefore) {
  const std::string& path = settings.eexepath;
  const Launcher::Launched launched =
      services_.launcher.launch(path, settings.eexeoptions, services_.executable.folder());
  // Written after the launch so that the program starts at the start time before anything is
  // logged.
  if (!toldBefore.empty()) log_->write(toldBefore);
  // The options may hold a password: the log names the program alone.
  if (path.empty()) {
    log_->write(logtext::noProgram());
  } else if (launched.outcome == Launcher::Launched::Outcome::started) {
    log_->write(logtext::programLaunched(path));
  } else {
    log_->write(logtext::programNotLaunched(path, launchFailure(launched)));
  }
}

void SessionActions::startKeepAlive() {
  try {
    PingWorker::start(ping_, services_.threads);
  } catch (const std::exception& e) {
    // The rest of the night still runs: the end action must come.
    log_->write(logtext::error(e.what()));
    window_.showFailure(e.what());
  }
}

void SessionActions::sessionEnd(const SessionSettings& settings) {
  try {
    // A failed save is logged and shown but does not stop the end action.
    window_.saveSettings();
  } catch (const std::exception& e) {
    log_->write(logtext::settingsNotSaved(e.what()));
    window_.showFailure(e.what());
  }
  ping_->endSession();
  std::string reason;
  if (settings.rbshutdn()) {
    if (services_.power.shutDown(reason)) {
      log_->write(logtext::shutdownAsked());
    } else {
      log_->write(logtext::shutdownFailed(reason));
    }
    return;
  }
  // Zero means no line was recorded, or the last recorded one has been hung up.
  if (connectionId == 0) {
    log_->write(logtext::nothingToHangUp());
    return;
  }
  // Replacing hangUp_ makes the answers of any earlier hang-up be ignored by the check in
  // hangUpAnswered.
  hangUp_ = std::make_shared<PendingHangUp>();
  hangUp_->connectionId = connectionId;
  tryHangUp();
}

void SessionActions::tryHangUp() {
  const std::shared_ptr<PendingHangUp> pending = hangUp_;
  // While asking is set, nextDeadline and look leave this hang-up alone until its answer comes;
  // tries feeds the log text.
  pending->asking = true;
  ++pending->tries;
  const std::weak_ptr<int> alive = alive_;
  services_.connection.hangUp(
      pending->connectionId,
      [this, alive, pending](Connection::HangUp outcome, const std::string& reason) {
        if (!alive.expired()) hangUpAnswered(pending, outcome, reason);
      });
}

void SessionActions::hangUpAnswered(const std::shared_ptr<PendingHangUp>& pending,
                                    Connection::HangUp outcome, const std::string& reason) {
  if (hangUp_ != pending) return;  // a later end action took over
  pending->asking = false;
  if (outcome != Connection::HangUp::failed) {
    log_->write(outcome == Connection::HangUp::nothingToDo ? logtext::nothingToHangUp()
                : pending->tries == 1                      ? logtext::hungUp()
                                                           : logtext::hungUpAtTry(pending->tries));
    // The number named a line of kemto's; that line is gone, and no other may be taken for it.
    if (connectionId == pending->connectionId) connectionId = 0;
    hangUp_.reset();
    return;
  }
  const long long now = services_.clock->read().elapsedMs;
  // The retry window counts from the first failure: first failing at elapsed 5000 ms, retries go
  // on until a failure at or after 5000 + kHangUpRetryForMs.
  if (!pending->firstFailureMs) pending->firstFailureMs = now;
  if (now - *pending->firstFailureMs >= kHangUpRetryForMs) {
    log_->write(logtext::hangUpAbandoned(reason, kHangUpRetryForMs / 1000));
    hangUp_.reset();  // the number stays: the next end action tries it again
    return;
  }
  // Each distinct reason is logged once per hang-up, so repeated identical failures do not flood
  // the log.
  if (pending->toldReasons.insert(reason).second) {
    log_->write(logtext::hangUpFailed(reason, kHangUpRetryMs / 1000, kHangUpRetryForMs / 1000));
  }
  pending->nextTryMs = now + kHangUpRetryMs;
  window_.deadlinesChanged();
}

// The earlier of the dial deadline and the next hang-up try, in elapsedMs; a hang-up waiting for
// its answer offers no deadline.
std::optional<long long> SessionActions::nextDeadline() const {
  std::optional<long long> next;
  if (dial_) next = dial_->deadlineMs;
  if (hangUp_ && !hangUp_->asking && (!next || hangUp_->nextTryMs < *next)) {
    next = hangUp_->nextTryMs;
  }
  return next;
}

void SessionActions::look(const ClockReading& now) {
  // The dial is taken out of dial_ first, so a late answer finds finished empty and only logs.
  if (dial_ && now.elapsedMs >= dial_->deadlineMs) {
    // No answer within the bound: the night goes on as after a failed dial.
    const std::shared_ptr<PendingDial> pending = std::exchange(dial_, nullptr);
    log_->write(logtext::dialFailed(
        pending->name,
        logtext::noAnswerWithin(
            std::chrono::duration_cast<std::chrono::seconds>(Connection::kDialBound).count())));
    window_.dialFailed();
    launchAndKeepAlive(*pending->settings, std::exchange(pending->finished, nullptr));
  }
  // Retries only after the failure handler set nextTryMs and no answer is still awaited.
  if (hangUp_ && !hangUp_->asking && now.elapsedMs >= hangUp_->nextTryMs) tryHangUp();
}

}  // namespace kemto
