#include "app/Application.h"
#include "app/CommandLine.h"
#include "cli/Frame.h"
#include "config/BuildInfo.h"
#include "tasks/JobRunner.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <cstdlib>

namespace {

// How long the process waits at exit for jobs that were asked to stop.
constexpr int jobStopWaitMs = 2000;

} // namespace

int main(int argc, char* argv[])
{
    // A subcommand as the first argument runs without the window, its settings and its log files.
    if (const std::optional<int> status = Quillon::Cli::runSubcommand(argc, argv)) {
        // Everything the subcommand wrote goes out; the statics (the toolkit's dictionary of several thousand
        // entries among them) need no tearing down at the end of the process.
        std::fflush(nullptr);
        std::_Exit(*status);
    }
    if (const std::optional<int> answered = Quillon::answerCommandLine(argc, argv)) {
        return *answered;
    }
    Q_INIT_RESOURCE(orvane);
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);

    QApplication qapp(argc, argv);
    QApplication::setApplicationVersion(Quillon::BuildInfo::version);
    // Ties the windows to the desktop entry, which gives them their icon on Wayland.
    QApplication::setDesktopFileName(Quillon::BuildInfo::applicationId);
    // The icon file holds several images, which are loaded as pixmaps at once: that needs the application.
    QApplication::setWindowIcon(QIcon(":/Quillon/app_icon"));
    int exitCode = 0;
    {
        Quillon::Application application;
        application.mainWindow().show();
        exitCode = QApplication::exec();
        // The settings were written when the window closed. A job still waiting for a silent peer would keep
        // the process alive, unseen, until its network time limit (Qt waits for the pool at exit): jobs get a
        // moment to stop, then the process leaves without them.
        if (!Quillon::stopAllJobs(jobStopWaitMs)) {
            std::fflush(nullptr);
            std::_Exit(exitCode);
        }
    }
    return exitCode;
}
