import type { Metadata } from "next";
import localFont from "next/font/local";
import type { ReactNode } from "react";
import { Frame } from "@/components/frame";
import { THEME_BOOT_SCRIPT } from "@/lib/theme";
import "./globals.css";

// The user-interface font, embedded from its npm package: no request to a font host.
const inter = localFont({
  src: "../../node_modules/@fontsource-variable/inter/files/inter-latin-wght-normal.woff2",
  weight: "100 900",
  style: "normal",
  display: "swap",
  variable: "--font-inter",
});

export const metadata: Metadata = {
  title: "Zelvo",
  description: "Find your pictures by what they show",
};

export default function RootLayout({ children }: { children: ReactNode }) {
  return (
    <html lang="en" className={inter.variable} suppressHydrationWarning>
      <head>
        <script dangerouslySetInnerHTML={{ __html: THEME_BOOT_SCRIPT }} />
      </head>
      <body className="font-sans antialiased">
        <Frame>{children}</Frame>
      </body>
    </html>
  );
}
