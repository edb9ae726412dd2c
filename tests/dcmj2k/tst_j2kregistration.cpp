// Registering the codecs, cleaning them up and registering them again.
#include "j2ktestsupport.h"

#include "dcmj2k/djdecode.h"
#include "dcmj2k/djencode.h"

#include <QtTest>

using namespace J2kTest;

// Takes the decoder and encoder through registration, repeated registration, clean-up and a new
// registration, probing the state with a real conversion each time. The registrations are global
// to the process, so the order of the steps matters and the test ends with both cleaned up. The
// fragments made in the first registered phase serve the later decoding checks.
class TestJ2kRegistration : public QObject
{
    Q_OBJECT

private slots:
    void registerCleanUpRegisterAgain();
};

namespace {

bool encodes()
{
    auto dataset = makeDataset(ct16());
    return dataset->chooseRepresentation(EXS_JPEG2000LosslessOnly, nullptr).good() &&
           dataset->chooseRepresentation(EXS_JPEG2000, nullptr).good();
}

bool decodes(const std::vector<Bytes>& fragments)
{
    auto dataset = makeEncapsulated(ct16(), fragments);
    return dataset->chooseRepresentation(EXS_LittleEndianExplicit, nullptr).good() &&
           pixelBytes(*dataset) == makePixels(ct16());
}

} // namespace

void TestJ2kRegistration::registerCleanUpRegisterAgain()
{
    quietLogs();
    // Has to come before any registration: it shows that later successes are due to the codecs
    // registered here.
    QVERIFY(!encodes());

    DJ2KDecoderRegistration::registerCodecs();
    DJ2KEncoderRegistration::registerCodecs();
    const std::vector<Bytes> fragments = encodeItems(ct16());
    QCOMPARE(fragments.size(), size_t(2));
    QVERIFY(decodes(fragments));

    // A second registration is ignored, so one clean-up removes the codecs.
    DJ2KDecoderRegistration::registerCodecs();
    DJ2KEncoderRegistration::registerCodecs();
    DJ2KDecoderRegistration::cleanup();
    DJ2KEncoderRegistration::cleanup();
    QVERIFY(!encodes());
    QVERIFY(!decodes(fragments));
    // Cleaning up with nothing registered must not disturb the registration that follows.
    DJ2KDecoderRegistration::cleanup();
    DJ2KEncoderRegistration::cleanup();

    DJ2KDecoderRegistration::registerCodecs();
    DJ2KEncoderRegistration::registerCodecs();
    QVERIFY(encodes());
    QVERIFY(decodes(fragments));
    DJ2KDecoderRegistration::cleanup();
    DJ2KEncoderRegistration::cleanup();
}

QTEST_APPLESS_MAIN(TestJ2kRegistration)
#include "tst_j2kregistration.moc"
