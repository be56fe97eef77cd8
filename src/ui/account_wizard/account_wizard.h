#pragma once

#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "core/models/models.h"
#include "core/oauth/provider.h"
#include "core/presets/discovery.h"
#include "core/presets/presets.h"

class QAction;
class QBoxLayout;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace quorvel {

namespace oauth {
class SignInFlow;
}
class ProgressRing;
class SwitchTile;

namespace wizard {
class ServerRow;
}

// The page on which the user adds a mail account, or changes one. The servers of the
// big providers are filled in while the address is typed; other domains are looked up
// when the user submits, or entered by hand. Nothing is saved until the store has
// logged in to both servers with the settings.
class AccountWizard : public QWidget {
    Q_OBJECT

public:
    // Without an account the wizard adds a new one; with one (the store's own object) it
    // edits that account.
    explicit AccountWizard(AccountPtr account = {}, QWidget* parent = nullptr);
    ~AccountWizard() override;

    bool editing() const { return account_ != nullptr; }

    // Where unknown domains are looked up (tests keep the lookups on loopback).
    void setDiscoveryOptions(DiscoveryOptions options) { discovery_ = std::move(options); }

    // ---- behaviour ----
    // Every change of the address field.
    void _onEmail();
    // Fills both servers (and the login, for providers that log in with the local part).
    void _applyPreset(const ProviderPreset& preset);
    // The main button and Enter in the password field: check the settings against the
    // servers, then add or update the account and close the page.
    QCoro::Task<> _submit();
    // «Войти через …»: the provider's page in the browser, then both servers checked with
    // the token, then the account added. A refusal or a cancel brings the form back with
    // a message.
    QCoro::Task<> _signIn();
    // The provider the address's preset signs in with when this build can (it has a
    // client ID for it); none otherwise.
    std::optional<oauth::Provider> oauthProvider() const;
    // The page offers the sign-in in the browser in place of the password: adding, the
    // provider can, and the user did not choose the app password instead.
    bool signInOffered() const;
    // Waiting for the browser («Завершите вход в браузере…»).
    bool waitingForBrowser() const;
    // The account the fields describe for `email` (ports that are not numbers give the
    // standard ones).
    AccountConfig _buildConfig(const QString& email) const;

    // ---- state, for the screen's own parts and for tests ----
    bool busy() const { return _busy; }
    bool manual() const { return _manual; }
    bool serversTouched() const { return _serversTouched; }
    bool showPassword() const;
    const std::optional<QString>& error() const { return _error; }
    const std::optional<ProviderPreset>& preset() const { return _preset; }
    bool serversExpanded() const;
    void setServersExpanded(bool expanded);

    QLabel* title() const { return title_; }
    QToolButton* backButton() const { return back_; }
    QLineEdit* emailField() const { return _email; }
    QLineEdit* passwordField() const { return _password; }
    QAction* passwordToggle() const { return passwordToggle_; }
    QLineEdit* nameField() const { return _name; }
    QPlainTextEdit* signatureField() const { return _signature; }
    QLineEdit* loginField() const { return _login; }
    QLineEdit* imapHostField() const { return _imapHost; }
    QLineEdit* imapPortField() const { return _imapPort; }
    QComboBox* imapSecurityPicker() const { return imapSecPicker_; }
    QLineEdit* smtpHostField() const { return _smtpHost; }
    QLineEdit* smtpPortField() const { return _smtpPort; }
    QComboBox* smtpSecurityPicker() const { return smtpSecPicker_; }
    wizard::ServerRow* imapRow() const { return imapRow_; }
    wizard::ServerRow* smtpRow() const { return smtpRow_; }
    SwitchTile* saveSentSwitch() const { return saveSentTile_; }
    SwitchTile* allowBadCertSwitch() const { return allowBadCertTile_; }
    QFrame* providerCard() const { return card_; }
    QPushButton* appPasswordButton() const { return appPasswordButton_; }
    QPushButton* serversHeader() const { return serversHeader_; }
    QWidget* serversBody() const { return serversBody_; }
    QFrame* errorBox() const { return errorBox_; }
    QPushButton* mainButton() const { return mainButton_; }
    QPushButton* signInButton() const { return signInButton_; }
    QPushButton* passwordLink() const { return passwordLink_; }
    QWidget* browserWait() const { return browserWait_; }
    QPushButton* cancelSignInButton() const { return cancelSignIn_; }
    // «Вход через … в этой сборке Quorvel недоступен…» (no client ID in this build).
    QLabel* signInUnavailableLabel() const { return signInUnavailable_; }
    ProgressRing* busyRing() const { return busyRing_; }

    // The address that the first validation message offers as an example.
    static const QString& exampleAddress();

    static constexpr int kMaxWidth = 560;

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void restyle();
    void startSubmit();
    void setBusy(bool busy);
    void setError(std::optional<QString> text);
    void setManual();
    void showPreset();
    // Shows the sign-in button or the password field, and the wait for the browser.
    void showSignIn();
    void setSecurity(QComboBox* picker, Security security);
    // Both servers' hosts, ports and securities from an account or a preset.
    template <typename Servers>
    void showServers(const Servers& servers);
    QLineEdit* addField(QWidget* parent, const QString& label, const QString& name,
                        QBoxLayout* into);

    AccountPtr account_;
    DiscoveryOptions discovery_;
    bool focused_ = false;

    // The page's state.
    QLineEdit* _email = nullptr;
    QLineEdit* _password = nullptr;
    QLineEdit* _name = nullptr;
    QLineEdit* _login = nullptr;
    QLineEdit* _imapHost = nullptr;
    QLineEdit* _smtpHost = nullptr;
    QLineEdit* _imapPort = nullptr;
    QLineEdit* _smtpPort = nullptr;
    QPlainTextEdit* _signature = nullptr;
    bool _manual = false;
    bool _busy = false;
    std::optional<QString> _error;
    std::optional<ProviderPreset> _preset;
    bool _serversTouched = false;
    bool _usePassword = false;  // «Войти с паролем приложения» was chosen
    QPointer<oauth::SignInFlow> flow_;

    // Its parts.
    QLabel* title_ = nullptr;
    QToolButton* back_ = nullptr;
    QAction* passwordToggle_ = nullptr;
    QComboBox* imapSecPicker_ = nullptr;
    QComboBox* smtpSecPicker_ = nullptr;
    wizard::ServerRow* imapRow_ = nullptr;
    wizard::ServerRow* smtpRow_ = nullptr;
    SwitchTile* saveSentTile_ = nullptr;
    SwitchTile* allowBadCertTile_ = nullptr;
    QFrame* card_ = nullptr;
    QLabel* cardName_ = nullptr;
    QLabel* cardHint_ = nullptr;
    QPushButton* appPasswordButton_ = nullptr;
    QPushButton* serversHeader_ = nullptr;
    QWidget* serversBody_ = nullptr;
    QFrame* errorBox_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* mainButton_ = nullptr;
    ProgressRing* busyRing_ = nullptr;
    QWidget* passwordBox_ = nullptr;
    QLabel* signInUnavailable_ = nullptr;
    QPushButton* signInButton_ = nullptr;
    QPushButton* passwordLink_ = nullptr;
    QWidget* browserWait_ = nullptr;
    QPushButton* cancelSignIn_ = nullptr;
};

namespace wizard {

// One server's host, port and security: side by side when the row is at least 480 wide,
// otherwise the host above a line with the port and the picker.
class ServerRow : public QWidget {
    Q_OBJECT

public:
    ServerRow(QWidget* host, QWidget* port, QWidget* picker, QWidget* parent = nullptr);

    bool isWide() const { return wide_; }

    static constexpr int kWideFrom = 480;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange(bool wide);

    QWidget* host_;
    QWidget* port_;
    QWidget* picker_;
    bool wide_ = false;
};

}  // namespace wizard

}  // namespace quorvel
