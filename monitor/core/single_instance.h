// One monitor per data folder: the first start holds a lock named after the
// folder and listens on a local socket; a second start on the same folder
// finds the lock taken, asks the first to come forward and ends. Two
// monitors would each keep their own copy of the settings and overwrite
// each other's changes.
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

namespace kovra::monitor {

// The lock's and the socket's name for a data folder (its canonical path,
// hashed, so any spelling of the same folder gives the same name).
QString InstanceName(const QString& dataFolder);

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  // `runtimeFolder` holds the lock file (the user's runtime folder by
  // default); tests pass their own.
  explicit SingleInstance(const QString& dataFolder, const QString& runtimeFolder = {},
                          QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this is the first monitor on the folder (it now holds the
  // lock and listens). False when another holds it: that one has been
  // asked to come forward.
  bool Claim();

 signals:
  // A later start asked this monitor to show its window.
  void activationRequested();

 private:
  QString name_;
  QString lockPath_;
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_ = nullptr;
};

}  // namespace kovra::monitor
