// Icon 128 for the Linux build: the program's 256-pixel icon image, in the sizes its Windows icon holds.
#include <QImage>
#include <QPixmap>

#include "layer_qt.h"
#include "resource.h"

namespace {

// The sizes of icon 128's images; X11 takes them all at 32 bits per pixel.
constexpr int kIconSizes_px[] = {16, 24, 32, 48, 256};

}  // namespace

QIcon make_icon_resource(UINT id) {
    if (id != IDR_MAINFRAME) return {};
    // icon_source.png, put in by qt_add_resources (qt.cmake).
    QImage source;
    if (!source.load(QStringLiteral(":/ebbwatch_test/icon_source.png"), "PNG")) return {};
    QIcon icon;
    for (const int size_px : kIconSizes_px)
        icon.addPixmap(QPixmap::fromImage(
            source.scaled(size_px, size_px, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    return icon;
}
