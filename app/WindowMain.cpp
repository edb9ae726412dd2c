#include "app/WindowMain.h"

#include "app/Application.h"
#include "app/CommandLine.h"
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

// Outside any namespace, as the resources' initialisation must be.
static int runWindow(int argc, char* argv[], const char* subcommands)
{
    Quillon::ProgramCommandLine commandLine(argc, argv, QString::fromUtf8(subcommands));
    if (commandLine.asksForHelpAll()) {
        // Qt lists its own options only with its application object running; the offscreen platform needs no
        // display.
        char platformOption[] = "-platform";
        char offscreen[] = "offscreen";
        char* qtArgv[] = {argv[0], platformOption, offscreen, nullptr};
        int qtArgc = 3;
        QApplication app(qtArgc, qtArgv);
        commandLine.answerHelpAll();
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

extern "C" Q_DECL_EXPORT int orvaneWindowMain(int argc, char* argv[], const char* subcommands)
{
    return runWindow(argc, argv, subcommands);
}
