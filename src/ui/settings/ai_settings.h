#pragma once

#include <qcoro/qcorotask.h>
#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvel {

class MailStore;
class ProgressRing;
class SegmentedControl;

// The AI assistant's block of the settings page: the provider, the key (typed in, never
// shown again once stored), the model and the address of the service, with buttons to
// save, to test the service with one short question and to delete the key.
//
// The key field starts empty; the model and address fields are filled once, when the
// block opens, from the settings. The provider is saved as soon as it is chosen.
class AiSettingsBlock : public QWidget {
    Q_OBJECT

public:
    // `parent` must lie below the root's StoreScope.
    explicit AiSettingsBlock(QWidget* parent);

    bool hasKey() const { return hasKey_; }
    bool testing() const { return testing_; }

    // ---- behaviour ----
    // Reads the provider from the store (after every store change).
    void refresh();
    // The provider segment: `anthropic` resets a model that is not a Claude model.
    void _chooseProvider(int index);
    // "Сохранить" (`test` false) and "Проверить" (`test` true).
    QCoro::Task<> _save(bool test);
    // "Удалить ключ".
    QCoro::Task<> _deleteKey();

    // ---- parts, for tests ----
    SegmentedControl* providerPicker() const { return provider_; }
    QLineEdit* keyField() const { return _key; }
    QLineEdit* modelField() const { return _model; }
    QLineEdit* addressField() const { return _baseUrl; }
    QLabel* keyLabel() const { return keyLabel_; }
    QLabel* modelHelp() const { return modelHelp_; }
    QLabel* addressLabel() const { return addressLabel_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* testButton() const { return test_; }
    QPushButton* deleteKeyButton() const { return deleteKey_; }
    ProgressRing* testRing() const { return ring_; }

    // The address hints: the public endpoint of the first provider, an example of a
    // gateway on this machine.
    static QString anthropicHint();
    static QString gatewayHint();

    static constexpr int kErrorSeconds = 8;

private:
    QCoro::Task<> _checkKey();
    void setHasKey(bool hasKey);
    void setTesting(bool testing);
    MailStore* store();

    SegmentedControl* provider_ = nullptr;
    QLabel* keyLabel_ = nullptr;
    QLineEdit* _key = nullptr;
    QLineEdit* _model = nullptr;
    QLabel* modelHelp_ = nullptr;
    QLabel* addressLabel_ = nullptr;
    QLineEdit* _baseUrl = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* test_ = nullptr;
    QPushButton* deleteKey_ = nullptr;
    ProgressRing* ring_ = nullptr;
    bool hasKey_ = false;
    bool testing_ = false;
    bool keyTouched_ = false;  // saved or deleted since the block opened
};

}  // namespace quorvel
