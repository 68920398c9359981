// Field encryption against the test server: encrypted VARCHAR, VARBINARY,
// BLOB, TEXT and fixed BINARY columns written through a TLumoQuery hold
// ciphertext on the server (a plain SELECT through another connection sees
// the tags) and read back decrypted through another connection, in the
// classic and the authenticated format; a column of mixed plain and
// encrypted rows; EncryptTable over 1,000 mixed rows; and EncryptDataSet
// failures that leave the table as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <lumokit/core/CodePages.h>
#include <lumokit/data/MemTypes.h>
#include <lumokit/dataset/DB.h>
#include <lumokit/dataset/Field.h>
#include <lumokit/lumo/Lumo.h>
#include <lumokit/lumo/MySQLLumoProvider.h>
#include "support/LumoTestConnection.h"
#include "support/TestServer.h"

namespace lumo {
namespace {

using test::TestServer;

const std::string ClassicTagHex = "C544E5292C9C42A5B94FE27912702901";
const std::string AeadTagHex = "D4931E6B570F8A4C9E215A7C3D48B0F6";

class LumoEncryptionServer : public ::testing::Test {
 protected:
  void SetUp() override {
    LUMO_REQUIRE_SERVER();
    RegisterMySQLProvider();
    Setup(conn);
    Setup(other);
    const std::vector<std::uint8_t> key(32, 0x5A);
    encryptor.SetEncryptionAlgorithm(eaAES256);
    encryptor.SetKey(key.data(), 32);
  }

  static void Setup(TLumoConnection& c) {
    test::UseTestServer(c);
    c.SetDatabase(TestServer().scratchDatabase);
    c.SpecificOptions().Add("MySQL.UseUnicode=True");
  }

  std::unique_ptr<TCustomLumoDataSet> Query(TLumoConnection& c, const std::string& sql, const std::string& fields = {}) {
    auto ds = std::unique_ptr<TCustomLumoDataSet>(static_cast<TCustomLumoDataSet*>(c.CreateDataSet().release()));
    ds->SetSQLText(sql);
    // Binary columns as bytes: VARBINARY and BINARY hold binary ciphertext.
    ds->SpecificOptions().Add("MySQL.BinaryAsString=False");
    if (!fields.empty()) {
      ds->Encryption().SetEncryptor(&encryptor);
      ds->Encryption().SetFields(fields);
    }
    return ds;
  }

  // The whole table as text, row by row, read without decryption.
  std::vector<std::string> Snapshot(const std::string& table) {
    auto ds = Query(other, "SELECT * FROM " + table + " ORDER BY id");
    ds->Open();
    std::vector<std::string> rows;
    for (; !ds->Eof(); ds->Next()) {
      std::string row;
      for (int i = 0; i < ds->FieldCount(); ++i) row += ds->Fields()[i].AsString() + "|";
      rows.push_back(row);
    }
    return rows;
  }

  TLumoConnection conn, other;
  TLumoEncryptor encryptor;
};

TEST_F(LumoEncryptionServer, EncryptedColumnsHoldCiphertextAndReadBackElsewhere) {
  conn.ExecSQL("DROP TABLE IF EXISTS lumo_enc");
  conn.ExecSQL(
      "CREATE TABLE lumo_enc (id INT PRIMARY KEY, v VARCHAR(300), b VARBINARY(300), bl MEDIUMBLOB, t TEXT, "
      "fx BINARY(96), n INT) ENGINE=InnoDB");
  const std::string fields = "v, b, bl, t, fx";
  for (TKxEncryptionAlgorithm algorithm : {eaAES256, eaXChaCha20Poly1305}) {
    SCOPED_TRACE(static_cast<int>(algorithm));
    encryptor.SetEncryptionAlgorithm(algorithm);
    conn.ExecSQL("DELETE FROM lumo_enc");
    // A row written in clear before: the column holds plain and encrypted rows.
    conn.ExecSQL("INSERT INTO lumo_enc VALUES (1, 'plain', 'plainb', 'plainbl', 'plaint', 'plainfx', 1)");
    auto ds = Query(conn, "SELECT * FROM lumo_enc ORDER BY id", fields);
    ds->Open();
    ds->Append();
    ds->FieldByName("id").SetAsInteger(2);
    ds->FieldByName("v").SetAsString("Grüße, secret text");
    ds->FieldByName("b").SetAsString(std::string("bin\0ary", 7));
    ds->FieldByName("bl").SetAsString(std::string(70000, 'z'));
    ds->FieldByName("t").SetAsString("memo text ü");
    ds->FieldByName("fx").SetAsString("fixed");
    ds->FieldByName("n").SetAsInteger(2);
    ds->Post();
    // An update and a refresh of the row go through the same columns.
    ds->Edit();
    ds->FieldByName("v").SetAsString("changed secret");
    ds->Post();
    EXPECT_EQ(ds->FieldByName("v").AsString(), "changed secret");
    // A value changed elsewhere comes in decrypted by the row's refresh.
    const std::u16string refreshed = u"refreshed";
    std::int64_t size = static_cast<std::int64_t>(refreshed.size() * 2);
    const std::u16string hex =
        encryptor.Encrypt(refreshed.data(), dtWideString, size, TKxEncryptor::ColumnBinding("lumo_enc", "v"))
            .AsWideString();
    other.ExecSQL("UPDATE lumo_enc SET v = '" + Utf16ToUtf8(hex) + "' WHERE id = 2");
    ds->RefreshRecord();
    EXPECT_EQ(ds->FieldByName("v").AsString(), "refreshed");
    EXPECT_EQ(ds->FieldByName("t").AsString(), "memo text ü");
    ds->Close();

    // The server holds ciphertext: a plain SELECT through another connection.
    auto plain = Query(other, "SELECT v, HEX(b) AS b, HEX(bl) AS bl, t, HEX(fx) AS fx FROM lumo_enc WHERE id = 2");
    plain->Open();
    const std::string& tag = algorithm == eaAES256 ? ClassicTagHex : AeadTagHex;
    for (const char* f : {"v", "b", "bl", "t", "fx"})
      EXPECT_EQ(plain->FieldByName(f).AsString().substr(0, 32), tag) << f;
    EXPECT_EQ(plain->FieldByName("fx").AsString().substr(plain->FieldByName("fx").AsString().size() - 4), "0000")
        << "the fixed-length column is zero-padded";
    plain->Close();

    // Decrypted through another connection; the plain row reads as it is.
    auto back = Query(other, "SELECT * FROM lumo_enc ORDER BY id", fields);
    back->Open();
    EXPECT_EQ(back->FieldByName("v").AsString(), "plain");
    EXPECT_FALSE(back->Encryption().IsFieldEncrypted("v"));
    back->Next();
    EXPECT_TRUE(back->Encryption().IsFieldEncrypted("v"));
    EXPECT_FALSE(back->Encryption().IsFieldEncrypted("n"));
    EXPECT_EQ(back->FieldByName("v").AsString(), "refreshed");
    EXPECT_EQ(back->FieldByName("b").AsString(), std::string("bin\0ary", 7));
    EXPECT_EQ(back->FieldByName("bl").AsString(), std::string(70000, 'z'));
    EXPECT_EQ(back->FieldByName("t").AsString(), "memo text ü");
    EXPECT_EQ(back->FieldByName("fx").AsString(), "fixed");  // the server's zero padding trimmed
    back->Close();
    // With flat buffers the fixed column is an inline fixed-length value:
    // what the plaintext does not fill is zeros.
    auto flat = Query(other, "SELECT fx FROM lumo_enc WHERE id = 2", "fx");
    flat->Options().SetFlatBuffers(true);
    flat->Open();
    const Variant::Bytes fixed = flat->FieldByName("fx").Value().AsBytes();
    EXPECT_EQ(std::string(fixed.begin(), fixed.end()), "fixed" + std::string(91, '\0'));
    flat->Close();
  }
  // A value copied into another column does not read in the authenticated
  // format: it is bound to its column.
  conn.ExecSQL("UPDATE lumo_enc SET t = v WHERE id = 2");
  auto moved = Query(other, "SELECT id, t FROM lumo_enc WHERE id = 2", "t");
  EXPECT_THROW(moved->Open(), Exception);
  conn.ExecSQL("DROP TABLE lumo_enc");
}

TEST_F(LumoEncryptionServer, EncryptTableOnAThousandMixedRows) {
  conn.ExecSQL("DROP TABLE IF EXISTS lumo_enc_many");
  conn.ExecSQL("CREATE TABLE lumo_enc_many (id INT PRIMARY KEY, v VARCHAR(200), w TEXT) ENGINE=InnoDB");
  std::string insert = "INSERT INTO lumo_enc_many VALUES ";
  for (int i = 1; i <= 1000; ++i) {
    if (i > 1) insert += ",";
    const std::string v = i % 10 == 0 ? "NULL" : "'value " + std::to_string(i) + "'";
    insert += "(" + std::to_string(i) + "," + v + ",'w" + std::to_string(i) + "')";
  }
  conn.ExecSQL(insert);
  // Some rows encrypted before, in the classic format: the table is mixed.
  auto part = Query(conn, "SELECT * FROM lumo_enc_many WHERE id <= 300", "v,w");
  part->Open();
  part->Encryption().EncryptDataSet();
  part->Close();

  encryptor.SetEncryptionAlgorithm(eaXChaCha20Poly1305);
  encryptor.SetLegacyAlgorithm(eaAES256);
  conn.EncryptTable("lumo_enc_many", encryptor, "v,w");

  auto plain = Query(other, "SELECT COUNT(*) AS c FROM lumo_enc_many WHERE LEFT(v, 32) = '" + AeadTagHex +
                                "' AND LEFT(w, 32) = '" + AeadTagHex + "'");
  plain->Open();
  EXPECT_EQ(plain->FieldByName("c").AsInteger(), 900);  // every row but the NULL ones
  plain->Close();
  auto back = Query(other, "SELECT * FROM lumo_enc_many ORDER BY id", "v,w");
  back->Open();
  int rows = 0;
  for (; !back->Eof(); back->Next()) {
    const int id = back->FieldByName("id").AsInteger();
    ++rows;
    if (id % 10 == 0)
      ASSERT_TRUE(back->FieldByName("v").IsNull()) << id;
    else
      ASSERT_EQ(back->FieldByName("v").AsString(), "value " + std::to_string(id));
    ASSERT_EQ(back->FieldByName("w").AsString(), "w" + std::to_string(id));
  }
  EXPECT_EQ(rows, 1000);
  conn.ExecSQL("DROP TABLE lumo_enc_many");
}

TEST_F(LumoEncryptionServer, FailingEncryptDataSetLeavesTheTableUnchanged) {
  conn.ExecSQL("DROP TABLE IF EXISTS lumo_enc_fail");
  conn.ExecSQL("CREATE TABLE lumo_enc_fail (id INT PRIMARY KEY, v VARCHAR(160)) ENGINE=InnoDB");
  conn.ExecSQL("SET SESSION sql_mode = 'STRICT_ALL_TABLES'");
  std::string insert = "INSERT INTO lumo_enc_fail VALUES ";
  for (int i = 1; i <= 20; ++i) insert += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ",'short')";
  conn.ExecSQL(insert);
  // Row 12 is too long to fit the column once encrypted: the server refuses
  // its update after eleven rows were rewritten.
  conn.ExecSQL("UPDATE lumo_enc_fail SET v = REPEAT('x', 60) WHERE id = 12");
  const std::vector<std::string> before = Snapshot("lumo_enc_fail");

  auto ds = Query(conn, "SELECT * FROM lumo_enc_fail ORDER BY id", "v");
  ds->Open();
  ds->MoveBy(4);
  EXPECT_ANY_THROW(ds->Encryption().EncryptDataSet());
  EXPECT_EQ(Snapshot("lumo_enc_fail"), before);
  ASSERT_TRUE(ds->Active());
  EXPECT_EQ(ds->RecNo(), 5);
  ds->Close();

  // A value that does not read (a changed hash) stops EncryptDataSet even
  // when the encryptor skips such values: nothing is written back.
  conn.ExecSQL("UPDATE lumo_enc_fail SET v = 'short' WHERE id = 12");
  auto one = Query(conn, "SELECT * FROM lumo_enc_fail WHERE id = 3", "v");
  one->Open();
  one->Encryption().EncryptDataSet();
  one->Close();
  conn.ExecSQL("UPDATE lumo_enc_fail SET v = CONCAT(LEFT(v, LENGTH(v) - 1), IF(RIGHT(v, 1) = '0', '1', '0')) WHERE id = 3");
  const std::vector<std::string> tampered = Snapshot("lumo_enc_fail");
  encryptor.SetInvalidHashAction(ihSkipData);
  auto all = Query(conn, "SELECT * FROM lumo_enc_fail ORDER BY id", "v");
  all->Open();
  all->Locate("id", 3, {});
  EXPECT_TRUE(all->FieldByName("v").IsNull());  // skipped as the action says
  EXPECT_THROW(all->Encryption().EncryptDataSet(), EInvalidHash);
  EXPECT_EQ(Snapshot("lumo_enc_fail"), tampered);
  EXPECT_EQ(encryptor.InvalidHashAction(), ihSkipData);
  EXPECT_THROW(conn.EncryptTable("lumo_enc_fail", encryptor, "v"), EInvalidHash);
  EXPECT_EQ(Snapshot("lumo_enc_fail"), tampered);
  conn.ExecSQL("DROP TABLE lumo_enc_fail");
}

TEST_F(LumoEncryptionServer, EncryptDataSetPreconditions) {
  conn.ExecSQL("DROP TABLE IF EXISTS lumo_enc_pre");
  conn.ExecSQL("CREATE TABLE lumo_enc_pre (id INT PRIMARY KEY, v VARCHAR(200))");
  conn.ExecSQL("INSERT INTO lumo_enc_pre VALUES (1, 'a')");
  auto expectError = [](TCustomLumoDataSet& ds, const char* message) {
    try {
      ds.Encryption().EncryptDataSet();
      ADD_FAILURE() << "no error, expected " << message;
    } catch (const EDatabaseError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  };
  auto ds = Query(conn, "SELECT * FROM lumo_enc_pre", "v");
  expectError(*ds, "DataSet must be in the dsBrowse state");
  ds->Encryption().SetEncryptor(nullptr);
  ds->Open();
  expectError(*ds, "Encryptor is not defined");
  ds->Encryption().SetEncryptor(&encryptor);  // closes the data set
  EXPECT_FALSE(ds->Active());
  ds->Encryption().SetFields("");
  ds->Open();
  expectError(*ds, "Fields for encryption are not defined");
  EXPECT_THROW(ds->Encryption().SetFields("v"), EDatabaseError);  // open: refused
  ds->Close();
  ds->Encryption().SetFields("v");
  ds->SetCachedUpdates(true);
  ds->Open();
  ds->Edit();
  ds->FieldByName("v").SetAsString("b");
  ds->Post();
  expectError(*ds, "DataSet must not have pending updates");
  ds->CancelUpdates();
  ds->Encryption().EncryptDataSet();  // through the cache, applied and committed
  ds->Close();
  auto plain = Query(other, "SELECT v FROM lumo_enc_pre");
  plain->Open();
  EXPECT_EQ(plain->FieldByName("v").AsString().substr(0, 32), ClassicTagHex);
  // The table name is an identifier, never text pasted into the statement.
  EXPECT_ANY_THROW(conn.EncryptTable("lumo_enc_pre WHERE 1 = 0", encryptor, "v"));
  conn.ExecSQL("DROP TABLE lumo_enc_pre");
}

}  // namespace
}  // namespace lumo
