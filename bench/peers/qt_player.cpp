// The stand-in for the Qt-based viewers users have: a QLabel showing a
// QMovie, which decodes MNG through Qt's libmng plugin.
#include <QApplication>
#include <QLabel>
#include <QMovie>

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 1;
  QMovie movie(QString::fromLocal8Bit(argv[1]));
  if (!movie.isValid()) return 1;
  QLabel label;
  label.setWindowTitle("MNG animation");
  label.setMovie(&movie);
  movie.start();
  label.adjustSize();
  label.show();
  return app.exec();
}
