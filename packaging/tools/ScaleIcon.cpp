// Writes the dialog's icon at one size of the hicolor theme: kestro-scale-icon IN OUT SIZE.
// Whole-number enlargements repeat pixels, so the icon's edges stay sharp; every other size is
// scaled smoothly.
#include <QImage>
#include <QString>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: kestro-scale-icon IN.png OUT.png SIZE\n");
        return 2;
    }
    bool ok = false;
    const int size = QString::fromLocal8Bit(argv[3]).toInt(&ok);
    if (!ok || size < 1 || size > 1024) {
        std::fprintf(stderr, "kestro-scale-icon: size '%s' is not a number from 1 to 1024\n",
                     argv[3]);
        return 2;
    }
    QImage in;
    if (!in.load(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "kestro-scale-icon: %s cannot be read as an image\n", argv[1]);
        return 1;
    }
    in = in.convertToFormat(QImage::Format_ARGB32);
    const bool whole = in.width() == in.height() && size % in.width() == 0;
    const QImage out = size == in.width() && size == in.height()
                           ? in
                           : in.scaled(size, size, Qt::IgnoreAspectRatio,
                                       whole ? Qt::FastTransformation : Qt::SmoothTransformation);
    if (!out.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "kestro-scale-icon: %s cannot be written\n", argv[2]);
        return 1;
    }
    return 0;
}
