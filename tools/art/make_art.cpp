// Draws Orvane's application icon (an .ico file with five sizes, and the same five sizes as PNG files for the
// desktop's icon theme) and its About picture (650 x 400, 24-bit).
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

// Renders one mark with QPainter and writes it out in several forms. Each icon size is drawn and
// encoded to PNG once, in memory, and the same bytes then go into both the ICO container and the
// loose theme files; the About picture draws the mark afresh. The image list carries no sizes of
// its own: entry i belongs to iconSizes[i], so both must keep the same order and length. The
// writers return false on failure, and main turns that into the exit code.
const QColor blue(0x00, 0x81, 0xC7);
const QColor darkBlue(0x0B, 0x3C, 0x5D);

// A ring (the "O") with a slice through it, like a cross-section on a scanner.
void drawMark(QPainter& p, const QRectF& box)
{
    // Only the width of box sets the scale, so box should be square. Shapes are painted over one
    // another: the white disc turns the gradient disc into a ring, and the slice must come last to
    // cross everything.
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = box.width();
    const QPointF c = box.center();
    QRadialGradient fill(c, s / 2);
    fill.setColorAt(0, blue.lighter(130));
    fill.setColorAt(1, darkBlue);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(c, s * 0.48, s * 0.48);
    p.setBrush(Qt::white);
    p.drawEllipse(c, s * 0.28, s * 0.28);
    p.setBrush(blue);
    p.drawEllipse(c, s * 0.16, s * 0.16);
    // The line never gets thinner than one pixel: at size 16, 16 * 0.06 = 0.96 is raised to 1.0,
    // while 256 gives 15.36.
    QPen slice(Qt::white, std::max<qreal>(1.0, s * 0.06), Qt::SolidLine, Qt::RoundCap);
    p.setPen(slice);
    p.drawLine(QPointF(c.x() - s * 0.40, c.y() + s * 0.22), QPointF(c.x() + s * 0.40, c.y() - s * 0.22));
}

const int iconSizes[] = {16, 24, 32, 48, 256};

// The mark at every icon size, as PNG data.
QList<QByteArray> drawIcons()
{
    QList<QByteArray> images;
    for (int size : iconSizes) {
        QImage image(size, size, QImage::Format_ARGB32);
        // A new QImage holds uninitialized pixels, and the mark leaves the corners unpainted.
        image.fill(Qt::transparent);
        QPainter p(&image);
        drawMark(p, QRectF(0, 0, size, size));
        p.end();
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        images << png;
    }
    return images;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

bool writeIcon(const QString& path, const QList<QByteArray>& images)
{
    // An ICO file: header, one directory entry per image, then the images as PNG data.
    QByteArray ico;
    // ICO numbers are little-endian, so the low byte goes first: 256 (0x0100) is written as 00 01.
    // u32 likewise writes its low half first.
    auto u16 = [&ico](quint16 v) { ico.append(char(v & 0xff)).append(char(v >> 8)); };
    auto u32 = [&](quint32 v) {
        u16(quint16(v & 0xffff));
        u16(quint16(v >> 16));
    };
    u16(0);
    u16(1);
    u16(quint16(images.size()));
    // The first image starts after the 6-byte header and the 16-byte directory entries: with five
    // images at 6 + 80 = 86.
    quint32 offset = 6 + 16 * images.size();
    for (int i = 0; i < images.size(); ++i) {
        const int size = iconSizes[i];
        // Width and height have one byte each, so 256 does not fit; the format writes it as 0.
        ico.append(char(size >= 256 ? 0 : size)).append(char(size >= 256 ? 0 : size));
        ico.append(char(0)).append(char(0));
        u16(1);
        u16(32);
        u32(quint32(images[i].size()));
        u32(offset);
        offset += quint32(images[i].size());
    }
    // Same order as the directory entries, or their offsets would point at the wrong image.
    for (const QByteArray& png : images) {
        ico.append(png);
    }
    return writeFile(path, ico);
}

// One PNG per size, "icons/orvane-<size>.png", installed into the hicolor icon theme.
bool writeThemeIcons(const QString& dir, const QList<QByteArray>& images)
{
    if (!QDir().mkpath(dir + "/icons")) {
        return false;
    }
    for (int i = 0; i < images.size(); ++i) {
        if (!writeFile(QString("%1/icons/orvane-%2.png").arg(dir).arg(iconSizes[i]), images[i])) {
            return false;
        }
    }
    return true;
}

bool writeAbout(const QString& path)
{
    QImage image(650, 400, QImage::Format_RGB888);
    QPainter p(&image);
    QLinearGradient background(0, 0, 650, 400);
    background.setColorAt(0, darkBlue);
    background.setColorAt(1, blue);
    // Covers the whole image, so no separate fill is needed first.
    p.fillRect(image.rect(), background);
    drawMark(p, QRectF(50, 110, 180, 180));
    p.setPen(Qt::white);
    QFont title("DejaVu Sans", 44, QFont::Bold);
    p.setFont(title);
    p.drawText(QRect(260, 120, 370, 80), Qt::AlignLeft | Qt::AlignVCenter, "Orvane");
    QFont line("DejaVu Sans", 14);
    p.setFont(line);
    p.drawText(QRect(262, 200, 370, 30), Qt::AlignLeft | Qt::AlignVCenter, "DICOM tools for integrators");
    p.drawText(QRect(262, 232, 370, 30), Qt::AlignLeft | Qt::AlignVCenter,
               "Echo \u00b7 Find \u00b7 Store \u00b7 Commit \u00b7 Dump");
    QFont small("DejaVu Sans", 9);
    p.setFont(small);
    p.drawText(QRect(20, 360, 610, 24), Qt::AlignRight | Qt::AlignVCenter,
               "Built with Qt, DCMTK and OpenJPEG");
    p.end();
    return image.save(path, "PNG");
}

} // namespace

int main(int argc, char* argv[])
{
    // Drawing text with QFont needs a QGuiApplication, though no window is shown.
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    const QList<QByteArray> icons = drawIcons();
    const bool ok = writeIcon(dir + "/app_icon.ico", icons) && writeThemeIcons(dir, icons) &&
                    writeAbout(dir + "/about.png");
    std::printf("%s\n", ok ? "written" : "failed");
    return ok ? 0 : 1;
}
