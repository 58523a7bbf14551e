import { LegalDocument, type LegalSection } from "@/components/legal-document";

const SUPPORT_EMAIL = "support@zelvo.example";

const SECTIONS: readonly LegalSection[] = [
  {
    heading: "1. Acceptance of Terms",
    text: "By accessing and using this service, you agree to comply with all terms and conditions. If you do not agree, please do not use the service.",
  },
  {
    heading: "2. Service Description",
    text: "This service provides image search and management features. We reserve the right to modify or discontinue the service without notice.",
  },
  {
    heading: "3. User Responsibilities",
    items: [
      "You must not use this service for any illegal activities",
      "You must not upload or share content that infringes others' rights",
      "You are responsible for protecting your account information",
    ],
  },
  {
    heading: "4. Privacy Policy",
    text: "Your privacy is important to us. Our Privacy Policy explains how we collect, use and protect your personal information.",
  },
  {
    heading: "5. Disclaimer",
    text: 'This service is provided "as is", without warranties of any kind, express or implied. We do not guarantee uninterrupted or error-free service.',
  },
  {
    heading: "6. Terms Modification",
    text: "We reserve the right to modify these terms. Updated terms will take effect immediately upon posting. Continued use constitutes acceptance.",
  },
  {
    heading: "7. Contact Us",
    text: `If you have any questions about these Terms, please contact us at ${SUPPORT_EMAIL}`,
  },
];

export default function TermsPage() {
  return <LegalDocument title="Terms of Service" sections={SECTIONS} />;
}
