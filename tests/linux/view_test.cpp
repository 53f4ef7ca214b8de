// The Qt window: layout, controls and their wiring to the window's logic, on Qt's offscreen
// platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>
#include <set>

#include "fakes/fake_platform.h"
#include "ui/layout.h"
#include "ui/qt/window_qt.h"
#include "ui/texts.h"

namespace kemto {
namespace {

class QtViewTest : public testing::Test {
 protected:
  QtViewTest() {
    kemtor.attach(window);
    p.files.content[test::FakePlatform::kIni] =
        "h\r\n02:00:00\r\nnightline\r\nget\r\n-q\r\nx\r\nexample.org\r\n06:30:00\r\n\r\nx\r\n\r\n";
    kemtor.FormCreate(true);
  }
  template <class W>
  W* get(const char* name) {
    auto* widget = qobject_cast<W*>(window.control(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
  }

  test::FakePlatform p;
  TKemtor kemtor{p.services};
  QtKemtorWindow window{kemtor};
};

TEST_F(QtViewTest, EveryControlOfTheLayoutAtItsPlaceWithItsText) {
  for (const Control& c : controls()) {
    SCOPED_TRACE(c.name);
    QWidget* widget = window.control(c.name);
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), QRect(c.left, c.top, c.width, c.height));
    const QString text = QString::fromUtf8(c.text);
    if (auto* label = qobject_cast<QLabel*>(widget); label && std::string(c.name) != "lclock") {
      EXPECT_EQ(label->text(), text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      EXPECT_EQ(button->text(), text);
    }
  }
  EXPECT_EQ(get<QLabel>("lclock")->text(), "88:88:88");  // until the first tick
  EXPECT_TRUE(get<QToolButton>("SpeedButton1")->font().bold());
  EXPECT_EQ(window.font().family(), "MS Sans Serif");
  EXPECT_EQ(window.font().pixelSize(), 11);
  QLabel* link = get<QLabel>("Label1");
  EXPECT_EQ(link->text(), "tinkerhouse");
  EXPECT_EQ(link->toolTip(), "https://tinkerhouse.example/kemto");
  EXPECT_EQ(link->cursor().shape(), Qt::PointingHandCursor);
  // The maker's name is drawn in blue.
  const QImage drawn = link->grab().toImage();
  int blue = 0;
  for (int y = 0; y < drawn.height(); ++y) {
    for (int x = 0; x < drawn.width(); ++x) {
      const QColor c = drawn.pixelColor(x, y);
      blue += c.blue() > 150 && c.red() < 100 && c.green() < 100;
    }
  }
  EXPECT_GT(blue, 10);
  EXPECT_EQ(get<QTimeEdit>("dtstarton")->displayFormat(), "HH:mm:ss");
}

TEST_F(QtViewTest, FixedAlwaysOnTopWindowWithMinimiseAndCloseOnly) {
  EXPECT_EQ(window.size(), QSize(272, 175));
  EXPECT_EQ(window.minimumSize(), window.maximumSize());
  const Qt::WindowFlags flags = window.windowFlags();
  EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(window.windowTitle(), "kemto 1.1a от tinkerhouse");
}

TEST_F(QtViewTest, TabOrderFollowsTheTable) {
  std::vector<std::pair<int, QWidget*>> stops;
  for (const Control& c : controls()) {
    if (c.tabOrder >= 0) stops.emplace_back(c.tabOrder, window.control(c.name));
  }
  std::sort(stops.begin(), stops.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // The next control of the table along the focus chain (inner parts of a control skipped).
  std::set<QWidget*> tableControls;
  for (const Control& c : controls()) tableControls.insert(window.control(c.name));
  auto nextControl = [&](QWidget* from) {
    QWidget* w = from->nextInFocusChain();
    while (w != from && !(tableControls.count(w) && (w->focusPolicy() & Qt::TabFocus))) {
      w = w->nextInFocusChain();
    }
    return w;
  };
  for (size_t i = 1; i < stops.size(); ++i) {
    EXPECT_EQ(nextControl(stops[i - 1].second), stops[i].second)
        << stops[i - 1].second->objectName().toStdString();
  }
  EXPECT_EQ(stops.front().second->objectName(), "dtstarton");
  EXPECT_EQ(stops.back().second->objectName(), "cbautostart");
}

TEST_F(QtViewTest, ShowsTheLoadedSettingsWithoutRaisingChangeEvents) {
  EXPECT_EQ(get<QTimeEdit>("dtstarton")->time(), QTime(2, 0, 0));
  EXPECT_EQ(get<QTimeEdit>("dtendon")->time(), QTime(6, 30, 0));
  EXPECT_EQ(get<QLineEdit>("edialupname")->text(), "nightline");
  EXPECT_EQ(get<QLineEdit>("epinghost")->text(), "example.org");
  EXPECT_TRUE(get<QCheckBox>("cbping")->isChecked());
  EXPECT_TRUE(get<QRadioButton>("rbdiscon")->isChecked());
  EXPECT_FALSE(get<QRadioButton>("rbshutdn")->isChecked());
  EXPECT_FALSE(get<QTimeEdit>("dtendon")->isEnabled());  // cbend is off
  // Showing the file's times kept the day count 0 they were read with.
  EXPECT_EQ(kemtor.settings().dtstarton, EncodeTime(2, 0, 0));
}

TEST_F(QtViewTest, UserEditsReachTheWindowsLogic) {
  QLineEdit* name = get<QLineEdit>("edialupname");
  name->clear();
  QTest::keyClicks(name, "dsl");
  EXPECT_EQ(kemtor.settings().edialupname, "dsl");
  QTest::mouseClick(get<QCheckBox>("cbend"), Qt::LeftButton);
  EXPECT_TRUE(kemtor.settings().cbend());
  EXPECT_TRUE(get<QTimeEdit>("dtendon")->isEnabled());
  EXPECT_TRUE(get<QRadioButton>("rbshutdn")->isEnabled());
  QTest::mouseClick(get<QRadioButton>("rbshutdn"), Qt::LeftButton);
  EXPECT_TRUE(kemtor.settings().rbshutdn());
  get<QTimeEdit>("dtstarton")->setTime(QTime(3, 4, 5));
  EXPECT_EQ(TimeToText(kemtor.settings().dtstarton), "03:04:05");
  QTest::mouseClick(get<QCheckBox>("cbping"), Qt::LeftButton);
  EXPECT_FALSE(kemtor.settings().cbping);
  EXPECT_FALSE(kemtor.pingState()->cbping());
}

TEST_F(QtViewTest, TheLinkClickOpensTheMakersPage) {
  p.journal.take();
  QTest::mouseClick(get<QLabel>("Label1"), Qt::LeftButton);
  EXPECT_EQ(p.journal.take(),
            std::vector<std::string>{"open url: https://tinkerhouse.example/kemto"});
}

TEST_F(QtViewTest, WithoutANotificationAreaMinimisingKeepsTheWindow) {
  window.showWindow();
  kemtor.ApplicationEvents1Minimize();
  EXPECT_FALSE(kemtor.inTray());
  EXPECT_TRUE(window.isVisible());
}

TEST_F(QtViewTest, TheTickSourceDrivesTheClock) {
  window.startTicks();
  for (int i = 0; i < 40 && get<QLabel>("lclock")->text() == "88:88:88"; ++i) {
    QTest::qWait(50);
  }
  EXPECT_EQ(get<QLabel>("lclock")->text().toStdString(), window.timeText(p.clock.current));
  EXPECT_EQ(get<QLabel>("lclock")->toolTip().toStdString(), window.dateText(p.clock.current));
}

TEST(QtTimeText, LongTimeFormatWithoutTheZone) {
  EXPECT_EQ(longTimeFormat(QLocale(QLocale::English, QLocale::UnitedKingdom)), "HH:mm:ss");
  EXPECT_FALSE(longTimeFormat(QLocale(QLocale::Bulgarian, QLocale::Bulgaria)).contains('t'));
  EXPECT_EQ(toQTime(37848.0 + EncodeTime(23, 59, 59, 999)), QTime(23, 59, 59, 999));
  EXPECT_EQ(toQDate(37848.25), QDate(2003, 8, 15));
  EXPECT_EQ(fromQTime(QTime(2, 0, 0)), EncodeTime(2, 0, 0));
}

}  // namespace
}  // namespace kemto

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
