#include "app/Application.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[])
{
    Q_INIT_RESOURCE(orvane);
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);

    QApplication qapp(argc, argv);
    // The icon file holds several images, which are loaded as pixmaps at once: that needs the application.
    QApplication::setWindowIcon(QIcon(":/Quillon/app_icon"));
    int exitCode = 0;
    {
        Quillon::Application application;
        application.mainWindow().show();
        exitCode = QApplication::exec();
    }
    return exitCode;
}
