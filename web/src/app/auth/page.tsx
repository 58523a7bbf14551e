import type { Metadata } from "next";
import Link from "next/link";
import logo32 from "@/assets/logo-32.png";
import { SignInForm } from "./sign-in-form";

export const metadata: Metadata = { title: "Authentication" };

export default function AuthPage() {
  return (
    <div className="grid min-h-full lg:grid-cols-2">
      <div className="hidden flex-col justify-between bg-zinc-900 p-10 text-white lg:flex">
        <div className="flex items-center gap-2 text-lg font-medium">
          <img src={logo32.src} alt="" width={24} height={24} />
          Zelvo Dev
        </div>
        <blockquote className="space-y-2">
          <p className="text-lg">
            &ldquo;I typed &lsquo;red kite over the dunes&rsquo; and the picture from six summers ago was the first
            one on the screen.&rdquo;
          </p>
          <footer className="text-sm">Mara Lindqvist</footer>
        </blockquote>
      </div>
      <div className="relative flex items-center justify-center p-8">
        <Link href="/auth" className="absolute right-4 top-4 text-sm font-medium hover:underline md:right-8 md:top-8">
          Login
        </Link>
        <div className="mx-auto flex w-full max-w-sm flex-col justify-center space-y-6">
          <div className="flex flex-col space-y-2 text-center">
            <h1 className="text-2xl font-semibold tracking-tight">Create an account</h1>
            <p className="text-sm text-zinc-500 dark:text-zinc-400">Enter your email below to create your account</p>
          </div>
          <SignInForm />
          <p className="px-8 text-center text-sm text-zinc-500 dark:text-zinc-400">
            By clicking continue, you agree to our{" "}
            <Link href="/terms?from=auth" className="underline underline-offset-4 hover:text-zinc-900 dark:hover:text-zinc-100">
              Terms of Service
            </Link>{" "}
            and{" "}
            <Link href="/privacy?from=auth" className="underline underline-offset-4 hover:text-zinc-900 dark:hover:text-zinc-100">
              Privacy Policy
            </Link>
            .
          </p>
        </div>
      </div>
    </div>
  );
}
