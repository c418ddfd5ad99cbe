#include "app/Unit1.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QWindow>
#include <limits>

#include "app/command_button.h"
#include "app/value_field.h"
#include "exchange/exchange.h"
#include "exchange/slots.h"

TForm1* Form1 = nullptr;

namespace {

// The layout in design pixels, in the order the controls are created (which is also their
// stacking order: the bevel lies beneath the rows it frames).
struct Box {
    int left, top, width, height;
};
constexpr int kClientWidth = 308;
constexpr int kClientHeight = 334;
constexpr int kFontHeight = 14;
constexpr Box kBevel1{10, 10, 287, 257};
// The rows in the order of exchange::kSlots, whose labels they show.
struct Row {
    Box labelBox;
    Box editBox;
    const char16_t* initialText;
};
constexpr Row kRows[6] = {
    {{32, 33, 81, 16}, {158, 30, 119, 24}, u"0"},
    {{30, 72, 87, 16}, {158, 69, 119, 24}, u"0"},
    {{32, 111, 93, 16}, {158, 108, 119, 24}, u"0"},
    {{30, 151, 91, 16}, {158, 148, 119, 24}, u"0"},
    {{32, 190, 104, 16}, {158, 187, 119, 24}, u"0"},
    {{30, 229, 103, 16}, {158, 226, 119, 24}, u"abc"},
};
constexpr Box kButton1{10, 286, 109, 30};
constexpr Box kButton2{177, 286, 120, 30};

// Sets a field's text with the caret before its first character, so that a text longer than
// the field shows its start, as the platform's edit does; Qt's would scroll to its end.
void showFromStart(QLineEdit* edit, const QString& text) {
    edit->setText(text);
    edit->setCursorPosition(0);
}

double screenScale() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->logicalDotsPerInch() / TForm1::kDesignDpi : 1.0;
}

}  // namespace

TForm1::TForm1(app::Dialogs* dialogs, double scale, QWidget* parent)
    : QWidget(parent), dialogs_(dialogs), scale_(scale > 0 ? scale : screenScale()) {
    if (!dialogs_) {
        ownDialogs_ = std::make_unique<app::MessageBoxDialogs>();
        dialogs_ = ownDialogs_.get();
    }
    createControls();
    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::createControls() {
    auto px = [this](int design) { return qRound(design * scale_); };
    auto place = [&](QWidget* w, const Box& b) {
        w->setGeometry(px(b.left), px(b.top), px(b.width), px(b.height));
    };

    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("ZoRixDLL COM sample"));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);
    // The design font first; where it is not installed, the platform's sans-serif.
    QFont f(QStringList{QStringLiteral("MS Sans Serif"), QStringLiteral("Sans Serif")});
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(px(kFontHeight));
    setFont(f);
    resize(px(kClientWidth), px(kClientHeight));

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    Bevel1->setLineWidth(1);
    place(Bevel1, kBevel1);

    for (int i = 0; i < 6; ++i) {
        const std::u16string_view caption = exchange::kSlots[i].label;
        QLabel* label = new QLabel(
            QString::fromUtf16(caption.data(), static_cast<qsizetype>(caption.size())), this);
        label->setObjectName(QStringLiteral("Label%1").arg(i + 1));
        label->setTextFormat(Qt::PlainText);
        place(label, kRows[i].labelBox);
        // The labels size themselves to their text, as the design's did: the widths above are
        // what the design font needed, and a wider fallback font must not cut the text off.
        if (int needed = label->sizeHint().width(); needed > label->width())
            label->resize(needed, label->height());
        labels_[i] = label;
    }
    for (int i = 0; i < 6; ++i) {
        QLineEdit* e = new app::ValueField(this);
        e->setObjectName(QStringLiteral("Edit%1").arg(i + 1));
        // The fields take texts of any length; the default limit would cut them short.
        e->setMaxLength(std::numeric_limits<int>::max());
        showFromStart(e, QString::fromUtf16(kRows[i].initialText));
        place(e, kRows[i].editBox);
        labels_[i]->setBuddy(e);
        edits_[i] = e;
    }
    Button1 = new app::CommandButton(QStringLiteral("Read"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    place(Button1, kButton1);
    Button2 = new app::CommandButton(QStringLiteral("Write"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    place(Button2, kButton2);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);

    // Edit6 comes last, although it stands above the buttons.
    QWidget* order[] = {edits_[0], edits_[1], edits_[2], edits_[3],
                        edits_[4], Button1,   Button2,   edits_[5]};
    for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
    // The first in the tab order has the focus when the window comes up, its text selected as
    // when Tab reaches it, so that typing replaces it.
    edits_[0]->setFocus(Qt::OtherFocusReason);
    edits_[0]->selectAll();
}

void TForm1::showEvent(QShowEvent* event) {
    // Centred on the desktop when it is first shown: only then is its frame known, and the
    // frame is what is centred.
    if (!shownBefore_) {
        shownBefore_ = true;
        centreOnDesktop();
    }
    QWidget::showEvent(event);
}

void TForm1::centreOnDesktop() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    QRect r(QPoint(), size().grownBy(frame));
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());  // a window's position is its frame's
}

QLineEdit* TForm1::edit(int number) const {
    if (number < 1 || number > 6) return nullptr;
    return edits_[number - 1];
}

void TForm1::setEditText(int number, const rtl::UString& text) {
    QLineEdit* e = edit(number);
    if (!e) return;
    // The field holds text up to its first zero character.
    size_t end = text.find(u'\0');
    if (end == rtl::UString::npos) end = text.size();
    QString shown = QString::fromUtf16(text.data(), qsizetype(end));
    // Setting the same text again would move the caret and drop the undo history.
    if (e->text() != shown) showFromStart(e, shown);
}

rtl::UString TForm1::editText(int number) const {
    QLineEdit* e = edit(number);
    return e ? e->text().toStdU16String() : rtl::UString();
}

void TForm1::showMessage(const rtl::UString& text) {
    dialogs_->message(QString::fromStdU16String(text));
}

void TForm1::FormCreate() {
    app::runReportingErrors(*dialogs_, [this] { exchange::formCreate(state_, *this); });
}

void TForm1::Button1Click() {
    app::runReportingErrors(*dialogs_, [this] { exchange::readCommand(state_, *this); });
}

void TForm1::Button2Click() {
    app::runReportingErrors(*dialogs_, [this] { exchange::writeCommand(state_, *this); });
}
