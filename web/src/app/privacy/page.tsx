import { LegalDocument, type LegalSection } from "@/components/legal-document";

const PRIVACY_EMAIL = "privacy@zelvo.example";

const SECTIONS: readonly LegalSection[] = [
  {
    heading: "1. Information We Collect",
    text: "We do not collect any personal data except:",
    items: ["The image directory you select for processing", "Files within that directory for analysis and indexing"],
  },
  {
    heading: "2. How We Use Information",
    text: "We strictly use the collected data only for:",
    items: [
      "Processing and analyzing selected images",
      "Creating search indexes for your local use",
      "Uploaded images will be deleted after indexing completes",
    ],
  },
  {
    heading: "3. Information Sharing",
    text: "We do not share any data with third parties except:",
    items: ["Required image processing with large model service providers", "When legally compelled to do so"],
  },
  {
    heading: "4. Data Security",
    text: "We implement maximum security measures for your sensitive data (API keys, tokens), but:",
    items: ["No system can guarantee 100% security", "Image data security is not within our protection scope"],
  },
  {
    heading: "5. Your Choices",
    text: "You may:",
    items: [
      "Update your account information",
      "Opt-out of promotional communications",
      "Request deletion of your data",
    ],
  },
  {
    heading: "6. Changes to This Policy",
    text: "We may update this policy and will notify you of significant changes.",
  },
  {
    heading: "7. Contact Us",
    text: `For privacy-related questions, contact us at ${PRIVACY_EMAIL}`,
  },
];

export default function PrivacyPage() {
  return <LegalDocument title="Privacy Policy" sections={SECTIONS} />;
}
