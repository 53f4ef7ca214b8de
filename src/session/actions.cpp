#include "session/actions.h"

#include <exception>

#include "session/logtexts.h"

namespace kemto {
namespace {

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

void SessionActions::sessionStart(const SessionSettings& settings, std::function<void()> finished) {
  const std::weak_ptr<int> alive = alive_;
  services_.connection.checkAvailable([this, alive, &settings, finished](bool available) {
    if (alive.expired()) return;
    if (available) {
      log_->write(logtext::alreadyOnLine());
      launchAndKeepAlive(settings, finished);
    } else {
      dial(settings, finished);
    }
  });
}

void SessionActions::dial(const SessionSettings& settings, std::function<void()> finished) {
  const std::string name = settings.edialupname;
  log_->write(logtext::dialling(name));
  const std::weak_ptr<int> alive = alive_;
  services_.connection.dial(
      name, [this, alive, name, &settings, finished](const Connection::Dialled& dialled) {
        if (alive.expired()) return;
        if (dialled.up) {
          connectionId = dialled.connectionId;
          log_->write(logtext::dialled(name));
        } else {
          log_->write(logtext::dialFailed(name, dialled.reason));
          window_.dialFailed();
        }
        launchAndKeepAlive(settings, finished);
      });
}

void SessionActions::launchAndKeepAlive(const SessionSettings& settings,
                                        std::function<void()> finished) {
  launchProgram(settings);
  startKeepAlive();
  finished();
}

void SessionActions::launchProgram(const SessionSettings& settings) {
  const std::string& path = settings.eexepath;
  const Launcher::Launched launched =
      services_.launcher.launch(path, settings.eexeoptions, services_.executable.folder());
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
  const Connection::HangUp hungUp = services_.connection.hangUp(connectionId, reason);
  if (connectionId == 0 || hungUp == Connection::HangUp::nothingToDo) {
    log_->write(logtext::nothingToHangUp());
  } else if (hungUp == Connection::HangUp::done) {
    log_->write(logtext::hungUp());
  } else {
    log_->write(logtext::hangUpFailed(reason));
  }
}

}  // namespace kemto
